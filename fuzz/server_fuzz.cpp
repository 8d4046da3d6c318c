// The whole server in process: the input is a run of (source, datagram)
// steps, each received and handled as the receive loop does, against a
// scripted platform that records every send. After each step the sends are
// checked against a small model of the client table.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "protocol/compose_notice.h"
#include "protocol/parse_notice.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "scripted_platform.h"
#include "log/log.h"

using namespace tolvane;

namespace {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    [[nodiscard]] bool Empty() const { return size_ == 0; }
    std::uint8_t Byte() {
        if (size_ == 0) {
            return 0;
        }
        --size_;
        return *data_++;
    }
    std::string Bytes(std::size_t count) {
        count = count < size_ ? count : size_;
        std::string out(reinterpret_cast<const char*>(data_), count);
        data_ += count;
        size_ -= count;
        return out;
    }
    // A token a client could send: no white space or NUL, no leading colon.
    std::string Token() {
        std::string raw = Bytes(Byte() % 70);
        std::string token;
        for (const char c : raw) {
            if (c == '\0' || std::strchr(" \t\r\n\v\f", c) != nullptr || (token.empty() && c == ':')) {
                continue;
            }
            token += c;
        }
        return token;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

std::string Announcement(const std::string& command, const std::string& name, const std::string& note,
                         const std::string& extra = "") {
    return "TOLVANE/1.0\r\nCommand: " + command + "\r\nFrom: " + name + "\r\nAbsence: " + note + "\r\n" +
           extra + "\r\n" + '\0';
}

std::string DatagramFor(std::uint8_t kind, Input& in) {
    switch (kind & 7) {
    case 0:
        return in.Bytes(static_cast<std::size_t>(in.Byte()) * 2);  // up to 510 bytes, past the buffer
    case 1:
        return Announcement("1", in.Token(), in.Token());
    case 2:
        return Announcement("2", in.Token(), "");
    case 3:
        return Announcement("4", in.Token(), in.Token());
    case 4: {  // what a server sends its members
        char notice[kNoticeCapacity];
        const std::string name = in.Token();
        const std::string note = in.Token();
        const int length = ComposeNotice(notice, sizeof notice, static_cast<Command>(in.Byte() % 5), 0x0112c6c6, name,
                                         0x0212c6c6, in.Byte(), note);
        return length < 0 ? std::string() : std::string(notice, static_cast<std::size_t>(length)) + '\0';
    }
    case 5:
        return Announcement(in.Token(), in.Token(), in.Token());
    case 6:  // one or two of a server's three marks, which still make a client's announcement
        return Announcement("1", in.Token(), "", (in.Byte() & 1) != 0 ? "From-Address: x\r\nTo: y\r\n"
                                                                        : "Packet-Id: 1\r\nFrom-Address: z\r\n");
    default:
        return "TOLVANE/1.0\r\n" + in.Bytes(in.Byte());
    }
}

struct ModelSlot {
    Ipv4Address address = 0;
    bool inUse = false;
};

std::array<ModelSlot, kClientSlots> model;

int ModelFind(Ipv4Address address) {
    for (int i = 0; i < kClientSlots; ++i) {
        if (model[static_cast<std::size_t>(i)].inUse && model[static_cast<std::size_t>(i)].address == address) {
            return i;
        }
    }
    return -1;
}

std::vector<Ipv4Address> Members() {
    std::vector<Ipv4Address> members;
    for (const ModelSlot& slot : model) {
        if (slot.inUse) {
            members.push_back(slot.address);
        }
    }
    return members;
}

// The command value as a client means it, worked out apart from the server.
bool ModelCommand(std::string_view value, std::uint32_t& command) {
    std::size_t at = 0;
    bool negative = false;
    if (at < value.size() && (value[at] == '+' || value[at] == '-')) {
        negative = value[at] == '-';
        ++at;
    }
    if (at == value.size() || value[at] < '0' || value[at] > '9') {
        return false;
    }
    std::uint64_t magnitude = 0;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
        magnitude = (magnitude * 10 + static_cast<unsigned>(value[at] - '0')) & 0xffffffffU;
    }
    command = static_cast<std::uint32_t>(negative ? (0x100000000ULL - magnitude) & 0xffffffffU : magnitude);
    return true;
}

// Whether the text is a server's notice, worked out apart from the server: a
// reading of its own of the header lines (each taken to end in CR LF, from
// the tag's length plus 2; a name is the first token less its last
// character, cut with its line at 127; its value the next token after spaces
// and colons), and the rule that a server's notice names a From-Address and
// has a To and a Packet-Id that are not empty.
bool ModelIsServerNotice(std::string_view text) {
    auto space = [](char c) { return std::strchr(" \t\r\n\v\f", c) != nullptr && c != '\0'; };
    bool fromAddress = false;
    std::string to;
    std::string packetId;
    std::size_t first = 0;
    while (first < text.size() && space(text[first])) {
        ++first;
    }
    std::size_t tag = first;
    while (tag < text.size() && !space(text[tag])) {
        ++tag;
    }
    for (std::size_t at = tag - first + 2; at < text.size();) {
        std::size_t end = at;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') {
            ++end;
        }
        if (end == at) {
            break;
        }
        const std::string_view line = text.substr(at, std::min<std::size_t>(end - at, 127));
        at = end + 2;
        std::size_t i = 0;
        while (i < line.size() && space(line[i])) {
            ++i;
        }
        const std::size_t nameStart = i;
        while (i < line.size() && !space(line[i])) {
            ++i;
        }
        if (i == nameStart) {
            continue;
        }
        const std::string_view name = line.substr(nameStart, i - nameStart - 1);
        std::string value;
        if (i < line.size() && (line[i] == ':' || line[i] == ' ')) {
            while (i < line.size() && (line[i] == ':' || line[i] == ' ')) {
                ++i;
            }
            while (i < line.size() && space(line[i])) {
                ++i;
            }
            while (i < line.size() && !space(line[i])) {
                value += line[i++];
            }
        }
        if (name == "From-Address") {
            fromAddress = true;
        } else if (name == "To") {
            to = value;
        } else if (name == "Packet-Id") {
            packetId = value;
        }
    }
    return fromAddress && !to.empty() && !packetId.empty();
}

// Who must be sent a notice for this datagram, updating the model as the server should.
std::vector<Ipv4Address> Expect(std::string_view text, Ipv4Address source) {
    static ParsedNotice parsed;
    if (ParseNotice(text, parsed) != 0) {
        return {};
    }
    if (ModelIsServerNotice(text)) {
        return {};
    }
    std::uint32_t command = 0;
    if (!ModelCommand(parsed.values.Get(HeaderIndex::Command), command)) {
        return {};
    }
    const int slot = ModelFind(source);
    switch (command) {
    case 1:
        if (slot < 0) {
            for (ModelSlot& free : model) {
                if (!free.inUse) {
                    free = {source, true};
                    return Members();
                }
            }
            return {};
        }
        return Members();
    case 2:
        if (slot < 0) {
            return {};
        }
        model[static_cast<std::size_t>(slot)].inUse = false;
        return Members();
    case 4:
        return slot < 0 ? std::vector<Ipv4Address>{} : Members();
    default:
        return {};
    }
}

std::string Dotted(Ipv4Address address) {
    return std::string(FormatAddress(address).View());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // What the server logs is of no interest here.
    SetLogOutput([](std::string_view /*bytes*/) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::ResetState();
    ServerPort = 2427;
    model = {};
    std::uint16_t nextId = 0;
    Input in(data, size);

    while (!in.Empty()) {
        const std::uint8_t kind = in.Byte();
        // Four blocks of 256 addresses: enough hosts to fill the table and more.
        const Ipv4Address source = testing::Address(198, 18, 1U + ((kind >> 5) & 3U), in.Byte());
        const std::string datagram = DatagramFor(kind, in);

        testing::Platform().receives.push_back({datagram, source});
        testing::Platform().sent.clear();
        Datagram received{};
        FUZZ_CHECK(ReceiveDatagram(received) == 0);
        FUZZ_CHECK(received.source == source && received.text.size() <= 256);
        const std::string text(received.text);
        HandleDatagram(received.text, received.source);
        LogFlush();

        const std::vector<Ipv4Address> recipients = Expect(text, source);
        const auto& sent = testing::Platform().sent;
        FUZZ_CHECK(sent.size() == recipients.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const std::string& notice = sent[i].bytes;
            FUZZ_CHECK(sent[i].address == recipients[i] && sent[i].port == 2427);
            FUZZ_CHECK(notice.size() - 1 <= kMaxNoticeLength);
            FUZZ_CHECK(notice.compare(0, 13, "TOLVANE/1.0\r\n") == 0);
            FUZZ_CHECK(notice.size() >= 5 && notice.compare(notice.size() - 5, 5, std::string("\r\n\r\n", 4) + '\0') == 0);
            FUZZ_CHECK(notice.find('\0') == notice.size() - 1);
            FUZZ_CHECK(notice.find("\r\nPacket-Id: " + std::to_string(nextId) + "\r\n") != std::string::npos);
            FUZZ_CHECK(notice.find("\r\nTo: " + Dotted(recipients[i]) + "\r\n") != std::string::npos);
            FUZZ_CHECK(notice.find("\r\nFrom-Address: " + Dotted(source) + "\r\n") != std::string::npos);
            ++nextId;
        }
        FUZZ_CHECK(PacketIdCounter == nextId);

        for (int i = 0; i < kClientSlots; ++i) {
            const ClientSlot& slot = ClientTable[static_cast<std::size_t>(i)];
            FUZZ_CHECK(slot.inUse == model[static_cast<std::size_t>(i)].inUse);
            FUZZ_CHECK(!slot.inUse || slot.address == model[static_cast<std::size_t>(i)].address);
            FUZZ_CHECK(!slot.inUse || FindClient(slot.address) == i);  // no address in two slots
        }
    }
    return 0;
}
