// ParseNotice on arbitrary bytes, and compose-then-parse round trips.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "protocol/compose_notice.h"
#include "protocol/parse_notice.h"
#include "log/log.h"

using namespace tolvane;

namespace {

// The fuzz targets' models are written apart from the server's code, on
// purpose, so that a wrong rule in the server does not pass for a right one.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void CheckFields(const ParsedNotice& parsed) {
    for (const auto& field : parsed.values.field) {
        FUZZ_CHECK(std::memchr(field.data(), '\0', field.size()) != nullptr);
        FUZZ_CHECK(std::strlen(field.data()) <= kMaxValueLength);
    }
}

// A single token from the fuzzer's bytes, as a client could send it: no white
// space, no NUL, not starting with a colon (the separator would swallow it),
// at most 63 characters.
std::string Token(const std::uint8_t*& data, std::size_t& size) {
    std::string token;
    if (size == 0) {
        return token;
    }
    std::size_t length = data[0] % (kMaxValueLength + 1);
    ++data;
    --size;
    while (length > 0 && size > 0) {
        const char c = static_cast<char>(*data);
        ++data;
        --size;
        if (c == '\0' || IsSpace(c) || (token.empty() && c == ':')) {
            continue;
        }
        token += c;
        --length;
    }
    return token;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // What the server logs is of no interest here.
    SetLogOutput([](std::string_view /*bytes*/) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ParsedNotice parsed;

    // Any bytes, of any length: the parser reads only within them.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int result = ParseNotice(text, parsed);
    FUZZ_CHECK(result == 0 || result == -1);
    CheckFields(parsed);
    if (result == 0) {
        std::size_t at = text.find_first_not_of(" \t\r\n\v\f");
        FUZZ_CHECK(at != std::string::npos && text.compare(at, ProtocolTag.size(), ProtocolTag) == 0);
    }

    // Round trip: what the server composes reads back as what went in.
    const std::string name = Token(data, size);
    const std::string note = Token(data, size);
    const auto packetId = static_cast<std::uint16_t>(size > 1 ? static_cast<unsigned>(data[0] | (data[1] << 8)) : size);
    const int command = size > 2 ? data[2] % 10 : 1;
    char notice[kNoticeCapacity];
    const int length = ComposeNotice(notice, sizeof notice, static_cast<Command>(command), 0x0100007f, name, 0xffffffff,
                                     packetId, note);
    FUZZ_CHECK(length > 0 && static_cast<std::size_t>(length) <= kMaxNoticeLength);
    FUZZ_CHECK(ParseNotice(std::string_view(notice, static_cast<std::size_t>(length)), parsed) == 0);
    FUZZ_CHECK(parsed.values.Get(HeaderIndex::Command) == std::to_string(command));
    FUZZ_CHECK(parsed.values.Get(HeaderIndex::To) == "127.0.0.1");
    FUZZ_CHECK(parsed.values.Get(HeaderIndex::From) == name);
    FUZZ_CHECK(parsed.values.Get(HeaderIndex::PacketId) == std::to_string(packetId));
    FUZZ_CHECK(parsed.values.Get(HeaderIndex::Absence) == note);
    FUZZ_CHECK(parsed.hasFromAddress);
    LogFlush();
    return 0;
}
