// The log's block reader on arbitrary bytes: read whole or in pieces it
// finds the same blocks, no block holds more than a datagram's text, nor,
// unless the service marked its lines, a line that is a heading, and what it
// shows of them holds no control byte.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "log_tool/block_meaning.h"
#include "log_tool/block_output.h"
#include "log_tool/block_reader.h"
#include "log_tool/sessions.h"

using namespace tolvane;

namespace {

struct Reading {
    std::vector<std::string> blocks;  // each block's fields, in one string
    SessionTracker sessions;
    std::string shown;
};

void NoteSession(const Session& session, void* /*context*/) { FUZZ_CHECK(session.nameLength <= 63); }

// Written apart from the reader: a line of a block's text (its stamp, if it
// had one, taken off already) that is a whole heading.
bool IsHeading(std::string_view line) {
    for (const std::string_view prefix : {std::string_view("<< received from "), std::string_view(">> send to ")}) {
        if (line.substr(0, prefix.size()) == prefix) {
            const std::string_view address = line.substr(prefix.size());
            int dots = 0;
            bool digitsOnly = !address.empty();
            for (const char c : address) {
                dots += c == '.' ? 1 : 0;
                digitsOnly = digitsOnly && (c == '.' || (c >= '0' && c <= '9'));
            }
            Ipv4Address ignored = 0;
            if (dots == 3 && digitsOnly && ReadDottedAddress(address, ignored) == 0) {
                return true;
            }
        }
    }
    return false;
}

void Keep(const LogBlock& block, void* context) {
    auto& reading = *static_cast<Reading*>(context);
    const std::string_view text = block.Text();
    FUZZ_CHECK(text.size() <= kMaxBlockText);
    if (block.kind == BlockKind::Sent) {
        FUZZ_CHECK(text.size() < kMaxBlockText);
    }
    // A text the service marked may hold any line: none of it was read as
    // the server's.
    if ((block.kind == BlockKind::Received || block.kind == BlockKind::Sent) && !block.marked) {
        std::size_t at = 0;
        while (at <= text.size()) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const bool last = end == text.size();
            FUZZ_CHECK((last && block.torn) || !IsHeading(text.substr(at, end - at)));
            at = end + 1;
        }
    }
    std::string fields(1, static_cast<char>(block.kind));
    fields += block.torn ? 'T' : '-';
    fields += block.marked ? 'M' : '-';
    fields += std::string(reinterpret_cast<const char*>(&block.address), sizeof block.address);
    fields += block.Stamp();
    fields += text;
    reading.blocks.push_back(fields);

    SeeBlock(reading.sessions, block);
    FUZZ_CHECK(reading.sessions.openCount <= kTableSize);
    BlockMeaning meaning;
    reading.shown.clear();
    AppendBlockLine(reading.shown, block, meaning, false, false);
    AppendBlockLine(reading.shown, block, meaning, true, true);
    for (std::size_t i = 0; i < reading.shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(reading.shown[i]);
        FUZZ_CHECK(byte == '\n' || (byte >= 0x20 && byte < 0x7f));
    }
}

void Read(Reading& reading, const char* bytes, std::size_t size, std::size_t piece, std::uint64_t& foreign) {
    reading.sessions.sink = NoteSession;
    BlockReader reader;
    reader.sink = Keep;
    reader.context = &reading;
    for (std::size_t at = 0; at < size; at += piece) {
        FeedBytes(reader, bytes + at, std::min(piece, size - at));
    }
    EndSource(reader);
    FinishBlocks(reader);
    FinishSessions(reading.sessions);
    foreign = reader.foreignLines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    QuietParser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte cuts the rest into reads of that many bytes.
    const std::size_t piece = data[0] == 0 ? 1 : data[0];
    const auto* bytes = reinterpret_cast<const char*>(data + 1);
    static Reading whole;
    static Reading pieces;
    whole.blocks.clear();
    pieces.blocks.clear();
    whole.sessions = SessionTracker{};
    pieces.sessions = SessionTracker{};
    std::uint64_t foreignWhole = 0;
    std::uint64_t foreignPieces = 0;
    Read(whole, bytes, size - 1, size, foreignWhole);
    Read(pieces, bytes, size - 1, piece, foreignPieces);
    FUZZ_CHECK(whole.blocks == pieces.blocks);
    FUZZ_CHECK(foreignWhole == foreignPieces);
    return 0;
}
