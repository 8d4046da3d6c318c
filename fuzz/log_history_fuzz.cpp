// Who was on when cannot be rewritten by what a datagram says. The input is
// a run of steps served by the whole server in process, as under the
// service (received texts marked, every line stamped with its pass's
// moment): joins, leaves, changes, forgets, starts that keep the table or
// begin empty, and texts of any bytes, line feeds and look-alikes of the
// server's own lines among them. The same run is written a second time
// with each received text replaced by a harmless one that the server reads
// alike: the tag and each header the parser kept, one plain line each. The
// sessions read from the two logs are the same, and so is every block's
// kind, address, moment and meaning; the log holds no line that is not the
// server's, and each text comes back byte for byte.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "control/start_record.h"
#include "fuzz_check.h"
#include "log/log.h"
#include "log/received_text.h"
#include "log_tool/block_meaning.h"
#include "log_tool/block_reader.h"
#include "log_tool/sessions.h"
#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "protocol/compose_announcement.h"
#include "protocol/parse_notice.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "scripted_platform.h"
#include "service/start_line.h"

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
    std::string_view Bytes(std::size_t count) {
        count = count < size_ ? count : size_;
        const std::string_view out(reinterpret_cast<const char*>(data_), count);
        data_ += count;
        size_ -= count;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Pieces a hostile text is made of: the server's own lines and their parts.
constexpr std::array<std::string_view, 16> kPieces = {
    "\n",
    "<< received from 198.18.1.1\n",
    ">> send to 198.18.1.2\n",
    "Tolvane Server 1.0.1  Copyright (c) 2026 the Tolvane developers\n",
    "** service start: empty table, nothing kept\n",
    "** service start: table kept, 3 members, Packet-Id 7\n",
    "** error: capacity over.\n",
    "invalid packet header.\n",
    "TOLVANE/1.0\r\n",
    "Command: 1\r\n",
    "Command: 2\r\n",
    "From: alice\r\n",
    "From-Address: 198.18.1.3\r\nTo: 198.18.1.2\r\nPacket-Id: 4\r\n",
    "@4000000065000000000000ff ",
    "  ",
    "\r\n",
};

std::string Hostile(Input& in) {
    std::string text;
    const std::size_t pieces = in.Byte() % 12;
    for (std::size_t i = 0; i < pieces && text.size() < 256; ++i) {
        const std::uint8_t pick = in.Byte();
        if (pick < 0x80) {
            text += kPieces[pick % kPieces.size()];
        } else {
            text += in.Bytes(pick & 0x1f);
        }
    }
    return text;
}

std::string Token(Input& in) {
    std::string token;
    for (const char c : in.Bytes(in.Byte() % 12)) {
        if (c != '\0' && c != ' ' && (c < '\t' || c > '\r')) {
            token += c;
        }
    }
    return token;
}

std::string Announce(Command command, Input& in) {
    char out[kMaxAnnouncementLength + 1];
    const std::string name = Token(in);
    const std::string note = command == CommandLeave ? std::string() : Token(in);
    const int length = ComposeAnnouncement(out, sizeof out, command, name, note);
    return length < 0 ? std::string() : std::string(out, static_cast<std::size_t>(length));
}

// A text the server reads as it reads `text`, of plain lines only.
std::string Harmless(std::string_view text) {
    ParsedNotice parsed;
    if (ParseNotice(text, parsed) != 0) {
        return "x";
    }
    std::string out(ProtocolTag);
    out += "\r\n";
    const auto line = [&out](std::string_view name, std::string_view value) {
        out += name;
        out += ':';
        if (!value.empty()) {
            // A value may begin with a colon, which the separator would take.
            out += value[0] == ':' ? " \t" : " ";
            out += value;
        }
        out += "\r\n";
    };
    for (std::size_t i = 0; i < kHeaderCount; ++i) {
        const std::string_view value = parsed.values.Get(static_cast<HeaderIndex>(i));
        if (!value.empty()) {
            line(kHeaderNames[i], value);
        }
    }
    if (parsed.hasFromAddress) {
        line(kFromAddressName, parsed.FromAddress());
    }
    out += "\r\n";
    return out;
}

bool SameReading(std::string_view a, std::string_view b) {
    ParsedNotice x;
    ParsedNotice y;
    const int readA = ParseNotice(a, x);
    if (readA != ParseNotice(b, y)) {
        return false;
    }
    if (readA != 0) {
        return true;
    }
    for (std::size_t i = 0; i < kHeaderCount; ++i) {
        if (x.values.Get(static_cast<HeaderIndex>(i)) != y.values.Get(static_cast<HeaderIndex>(i))) {
            return false;
        }
    }
    return x.hasFromAddress == y.hasFromAddress && x.FromAddress() == y.FromAddress();
}

std::string pass;  // what the server logs in one pass
void KeepPass(std::string_view bytes) { pass += bytes; }
void Drop(std::string_view /*bytes*/) {}

// Every line of `text` after the writer's label for `second`.
void AppendStamped(std::string& log, std::string_view text, unsigned second) {
    char label[32];
    (void)std::snprintf(label, sizeof label, "@%016llx%08x ", (1ULL << 62) + 1798160000ULL + second, 0U);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        log += label;
        log += text.substr(0, length);
        text.remove_prefix(length);
    }
}

// What the service writes for a received text, worked out apart from it.
std::string MarkedBlock(std::string_view heading, std::string_view text) {
    std::string block(heading);
    block += "  ";
    for (const char c : text) {
        block += c;
        if (c == '\n') {
            block += "  ";
        }
    }
    block += '\n';
    return block;
}

struct Reading {
    std::vector<std::string> blocks;
    std::vector<std::string> sessions;
    std::vector<std::string> texts;  // the received ones
    std::uint64_t foreign = 0;
    SessionTracker tracker;
};

void KeepSession(const Session& s, void* context) {
    std::string seen(s.Name());
    seen += '|';
    seen += std::to_string(s.address) + '|' + std::to_string(static_cast<int>(s.end)) + '|';
    seen += s.fromKnown ? std::to_string(s.from) : "?";
    seen += '|';
    seen += s.toKnown ? std::to_string(s.to) : "?";
    static_cast<Reading*>(context)->sessions.push_back(seen);
}

void KeepBlock(const LogBlock& block, void* context) {
    auto& reading = *static_cast<Reading*>(context);
    SeeBlock(reading.tracker, block);
    std::string seen(1, static_cast<char>('0' + static_cast<int>(block.kind)));
    seen += block.torn ? 'T' : '-';
    seen += std::to_string(block.address) + '|';
    seen += block.Stamp();
    seen += '|';
    if (block.kind == BlockKind::Received || block.kind == BlockKind::Sent) {
        BlockMeaning m;
        ReadMeaning(block, m);
        seen += std::to_string(static_cast<int>(m.says)) + '|' + std::to_string(m.command) + '|';
        for (const std::string_view field : {m.name, m.note, m.to, m.packetId, m.fromAddress}) {
            seen += field;
            seen += '|';
        }
        if (block.kind == BlockKind::Received) {
            reading.texts.emplace_back(block.Text());
        } else {
            seen += block.Text();
        }
    } else {
        seen += block.Text();
    }
    reading.blocks.push_back(seen);
}

void Read(const std::string& log, Reading& reading) {
    reading = Reading{};
    reading.tracker.sink = KeepSession;
    reading.tracker.context = &reading;
    BlockReader reader;
    reader.sink = KeepBlock;
    reader.context = &reading;
    FeedBytes(reader, log.data(), log.size());
    EndSource(reader);
    FinishBlocks(reader);
    FinishSessions(reading.tracker);
    reading.foreign = reader.foreignLines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    QuietParser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::ResetState();
    ServerPort = 2427;
    MarkReceivedText(true);
    Input in(data, size);
    static std::string forged;
    static std::string harmless;
    static std::vector<std::string> texts;
    forged.clear();
    harmless.clear();
    texts.clear();

    SetLogOutput(KeepPass);
    pass.clear();
    LogWrite("Tolvane Server 1.0.1  Copyright (c) 2026 the Tolvane developers\n");
    ThisStart() = StartRecord{};
    ThisStart().kind = StartKind::Fresh;
    LogServiceStartLine();
    LogFlush();
    AppendStamped(forged, pass, 0);
    AppendStamped(harmless, pass, 0);

    for (unsigned second = 1; !in.Empty() && second < 64; ++second) {
        const std::uint8_t kind = in.Byte();
        // Eight hosts: enough to meet each other in the table.
        const Ipv4Address source = testing::Address(198, 18, 1, 1U + (in.Byte() & 7U));
        std::string text;
        pass.clear();
        switch (kind % 8) {
        case 0:
        case 1:
            text = Hostile(in);
            break;
        case 2:
            text = Announce(CommandJoin, in);
            break;
        case 3:
            text = Announce(CommandLeave, in);
            break;
        case 4:
            text = Announce(CommandAbsence, in);
            break;
        case 5:  // tolvane-control forget
            (void)LeaveClient(source);
            break;
        default: {  // a start, which keeps the table or begins empty
            const bool kept = (kind & 8) != 0;
            LogWrite("Tolvane Server 1.0.1  Copyright (c) 2026 the Tolvane developers\n");
            ThisStart().kind = kept ? StartKind::Restored : StartKind::Fresh;
            if (!kept) {
                ClientTable = ClientTableArray{};
                PacketIdCounter = 0;
            }
            int members = 0;
            for (const ClientSlot& slot : ClientTable) {
                members += slot.inUse ? 1 : 0;
            }
            ThisStart().members = members;
            ThisStart().packetId = PacketIdCounter;
            LogServiceStartLine();
            break;
        }
        }
        const bool receives = kind % 8 <= 4;
        if (!receives) {
            LogFlush();
            AppendStamped(forged, pass, second);
            AppendStamped(harmless, pass, second);
            continue;
        }
        if (text.size() > 256) {
            text.resize(256);
        }
        testing::Platform().next = text;
        testing::Platform().nextSource = source;
        testing::Platform().hasNext = true;
        Datagram received{};
        FUZZ_CHECK(ReceiveDatagram(received) == 0);
        // A NUL ends the text the server sees.
        const std::string seen(received.text);
        HandleDatagram(received.text, received.source);
        LogFlush();
        const std::string heading = "<< received from " + std::string(FormatAddress(source).View()) + "\n";
        const std::string block = MarkedBlock(heading, seen);
        FUZZ_CHECK(pass.compare(0, block.size(), block) == 0);
        AppendStamped(forged, pass, second);
        SetLogOutput(Drop);
        const std::string replacement = Harmless(seen);
        FUZZ_CHECK(replacement.size() <= 256 && SameReading(seen, replacement));
        LogFlush();  // the parser's own lines, of no interest here
        SetLogOutput(KeepPass);
        AppendStamped(harmless, MarkedBlock(heading, replacement) + pass.substr(block.size()), second);
        texts.push_back(seen);
    }
    SetLogOutput(Drop);

    static Reading a;
    static Reading b;
    Read(forged, a);
    Read(harmless, b);
    FUZZ_CHECK(a.foreign == 0 && b.foreign == 0);
    FUZZ_CHECK(a.sessions == b.sessions);
    FUZZ_CHECK(a.blocks == b.blocks);
    FUZZ_CHECK(a.texts == texts);
    testing::ResetState();
    MarkReceivedText(false);
    return 0;
}
