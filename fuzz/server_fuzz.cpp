// The whole server in process: the input is a run of (source, datagram)
// steps, each received and handled as the receive loop does, against a
// scripted platform that records every send. After each step the sends are
// checked against a small model of the client table.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "protocol/compose_notice.h"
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
    // The next `count` bytes, or as many as are left.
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

// The datagram of one step, built in a fixed buffer: nothing on the heap.
class Text {
public:
    void Clear() { length_ = 0; }
    void Append(std::string_view bytes) {
        const std::size_t count = std::min(bytes.size(), buffer_.size() - length_);
        std::memcpy(buffer_.data() + length_, bytes.data(), count);
        length_ += count;
    }
    void Append(char c) { Append(std::string_view(&c, 1)); }
    // A token a client could send: the input's bytes less white space, NUL
    // and a leading colon.
    void AppendToken(Input& in) {
        const std::string_view raw = in.Bytes(in.Byte() % 70);
        bool first = true;
        for (const char c : raw) {
            if (c == '\0' || c == ' ' || (c >= '\t' && c <= '\r') || (first && c == ':')) {
                continue;
            }
            Append(c);
            first = false;
        }
    }
    [[nodiscard]] std::string_view View() const { return {buffer_.data(), length_}; }

private:
    std::array<char, 1024> buffer_{};
    std::size_t length_ = 0;
};

Text datagram;

// A client's announcement: the command, a token for the name, for the note
// either a token or nothing, then `extra` header lines.
void Announcement(Input& in, std::string_view command, bool note, std::string_view extra = "") {
    datagram.Append("TOLVANE/1.0\r\nCommand: ");
    datagram.Append(command);
    datagram.Append("\r\nFrom: ");
    datagram.AppendToken(in);
    datagram.Append("\r\nAbsence: ");
    if (note) {
        datagram.AppendToken(in);
    }
    datagram.Append("\r\n");
    datagram.Append(extra);
    datagram.Append("\r\n");
    datagram.Append('\0');
}

void BuildDatagram(std::uint8_t kind, Input& in) {
    datagram.Clear();
    switch (kind & 7) {
    case 0:
        datagram.Append(in.Bytes(static_cast<std::size_t>(in.Byte()) * 2));  // up to 510 bytes, past the buffer
        return;
    case 1:
        Announcement(in, "1", true);
        return;
    case 2:
        Announcement(in, "2", false);
        return;
    case 3:
        Announcement(in, "4", true);
        return;
    case 4: {  // what a server sends its members
        Text name;
        Text note;
        name.AppendToken(in);
        note.AppendToken(in);
        char notice[kNoticeCapacity];
        const int length = ComposeNotice(notice, sizeof notice, static_cast<Command>(in.Byte() % 5), 0x0112c6c6,
                                         name.View(), 0x0212c6c6, in.Byte(), note.View());
        if (length >= 0) {
            datagram.Append(std::string_view(notice, static_cast<std::size_t>(length)));
            datagram.Append('\0');
        }
        return;
    }
    case 5: {
        Text command;
        command.AppendToken(in);
        Announcement(in, command.View(), true);
        return;
    }
    case 6:  // one or two of a server's three marks, which still make a client's announcement
        Announcement(in, "1", false, (in.Byte() & 1) != 0 ? "From-Address: x\r\nTo: y\r\n"
                                                            : "Packet-Id: 1\r\nFrom-Address: z\r\n");
        return;
    default:
        datagram.Append("TOLVANE/1.0\r\n");
        datagram.Append(in.Bytes(in.Byte()));
        return;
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

// The members in slot order, where the notices of one relay go.
struct Recipients {
    std::array<Ipv4Address, kClientSlots> address{};
    std::size_t count = 0;
};

Recipients Members() {
    Recipients members;
    for (const ModelSlot& slot : model) {
        if (slot.inUse) {
            members.address[members.count++] = slot.address;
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

// The text as the server should read it, worked out apart from the server:
// a reading of its own of the tag (the first token after any white space)
// and of the header lines (each taken to end in CR LF, from the tag's length
// plus 2; a name is the first token less its last character, cut with its
// line at 127; its value the next token after spaces and colons, cut at 63;
// the later of two lines wins), and the rule that a server's notice names a
// From-Address and has a To and a Packet-Id that are not empty.
struct ModelReading {
    bool tagged = false;
    bool serverNotice = false;
    std::string_view command;
};

bool ModelSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

ModelReading ModelRead(std::string_view text) {
    ModelReading reading;
    std::size_t first = 0;
    while (first < text.size() && ModelSpace(text[first])) {
        ++first;
    }
    std::size_t tag = first;
    while (tag < text.size() && !ModelSpace(text[tag])) {
        ++tag;
    }
    reading.tagged = text.substr(first, tag - first) == "TOLVANE/1.0";
    if (!reading.tagged) {
        return reading;
    }
    bool fromAddress = false;
    std::string_view to;
    std::string_view packetId;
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
        while (i < line.size() && ModelSpace(line[i])) {
            ++i;
        }
        const std::size_t nameStart = i;
        while (i < line.size() && !ModelSpace(line[i])) {
            ++i;
        }
        if (i == nameStart) {
            continue;
        }
        const std::string_view name = line.substr(nameStart, i - nameStart - 1);
        std::string_view value;
        if (i < line.size() && (line[i] == ':' || line[i] == ' ')) {
            while (i < line.size() && (line[i] == ':' || line[i] == ' ')) {
                ++i;
            }
            while (i < line.size() && ModelSpace(line[i])) {
                ++i;
            }
            const std::size_t valueStart = i;
            while (i < line.size() && !ModelSpace(line[i])) {
                ++i;
            }
            value = line.substr(valueStart, std::min<std::size_t>(i - valueStart, 63));
        }
        if (name == "From-Address") {
            fromAddress = true;
        } else if (name == "To") {
            to = value;
        } else if (name == "Packet-Id") {
            packetId = value;
        } else if (name == "Command") {
            reading.command = value;
        }
    }
    reading.serverNotice = fromAddress && !to.empty() && !packetId.empty();
    return reading;
}

// Who must be sent a notice for this datagram, updating the model as the server should.
Recipients Expect(std::string_view text, Ipv4Address source) {
    const ModelReading reading = ModelRead(text);
    std::uint32_t command = 0;
    if (!reading.tagged || reading.serverNotice || !ModelCommand(reading.command, command)) {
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
        return slot < 0 ? Recipients{} : Members();
    default:
        return {};
    }
}

// The checks of every notice run on plain pointers and outside the
// sanitizers: they only read what the server wrote into its own buffers, and
// sanitized they would take more time than the server's work they check.
#define TOLVANE_FUZZ_UNCHECKED __attribute__((no_sanitize("address", "undefined")))

// Whether two texts are the same, byte by byte: a memcmp would go through
// the fuzzer's comparison hooks, which are for the server's code.
TOLVANE_FUZZ_UNCHECKED bool Same(const char* a, std::size_t aSize, const char* b, std::size_t bSize) {
    if (aSize != bSize) {
        return false;
    }
    for (std::size_t i = 0; i < aSize; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// The text's lines, each without the CR LF that ends it: their starts and
// lengths. False when a line ends otherwise, a NUL stands in the text, or
// there are more lines than fit.
struct Lines {
    std::array<std::size_t, 10> start{};
    std::array<std::size_t, 10> length{};
    std::size_t count = 0;
};

TOLVANE_FUZZ_UNCHECKED bool SplitLines(const char* text, std::size_t size, Lines& out) {
    std::size_t start = 0;
    for (std::size_t at = 0; at < size; ++at) {
        if (text[at] == '\0') {
            return false;
        }
        if (text[at] != '\r' && text[at] != '\n') {
            continue;
        }
        if (text[at] != '\r' || at + 1 >= size || text[at + 1] != '\n' || out.count == out.start.size()) {
            return false;
        }
        out.start[out.count] = start;
        out.length[out.count] = at - start;
        ++out.count;
        start = ++at + 1;
    }
    return start == size;
}

// Line `n` of `text` is "Name: value" exactly.
bool IsLine(std::string_view text, const Lines& lines, std::size_t n, std::string_view name,
            std::string_view value) {
    const char* line = text.data() + lines.start[n];
    return lines.length[n] == name.size() + value.size() && Same(line, name.size(), name.data(), name.size()) &&
           Same(line + name.size(), value.size(), value.data(), value.size());
}

// An address in dotted decimal, written here rather than by the server's
// own formatter, whose coverage belongs to the server's code.
struct DottedAddress {
    std::array<char, 16> bytes{};
    std::size_t length = 0;
    [[nodiscard]] std::string_view View() const { return {bytes.data(), length}; }
};

DottedAddress Dotted(Ipv4Address address) {
    DottedAddress text;
    std::array<unsigned char, 4> parts{};
    std::memcpy(parts.data(), &address, parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            text.bytes[text.length++] = '.';
        }
        const auto written = std::to_chars(text.bytes.data() + text.length, text.bytes.data() + text.bytes.size(),
                                           static_cast<unsigned>(parts[i]));
        text.length = static_cast<std::size_t>(written.ptr - text.bytes.data());
    }
    return text;
}

// What one step expects of the sends, checked as each goes out.
struct Step {
    Recipients recipients;
    std::size_t sent = 0;
    Ipv4Address source = 0;
    DottedAddress sourceText;
    std::uint16_t nextId = 0;
} step;

void CheckSend(Ipv4Address address, std::uint16_t port, std::string_view notice) {
    FUZZ_CHECK(step.sent < step.recipients.count);
    FUZZ_CHECK(address == step.recipients.address[step.sent] && port == 2427);
    FUZZ_CHECK(notice.size() - 1 <= kMaxNoticeLength);
    // Its text, then one NUL; the tag, Command, To, From, From-Address,
    // Packet-Id, perhaps Absence, and the empty line, each ended by CR LF.
    FUZZ_CHECK(!notice.empty() && notice.back() == '\0');
    const std::string_view text = notice.substr(0, notice.size() - 1);
    Lines lines;
    FUZZ_CHECK(SplitLines(text.data(), text.size(), lines));
    FUZZ_CHECK(lines.count == 7 || lines.count == 8);
    FUZZ_CHECK(IsLine(text, lines, 0, "TOLVANE/1.0", "") && lines.length[lines.count - 1] == 0);
    std::array<char, 8> id{};
    const auto written = std::to_chars(id.data(), id.data() + id.size(), step.nextId);
    FUZZ_CHECK(IsLine(text, lines, 2, "To: ", Dotted(address).View()));
    FUZZ_CHECK(IsLine(text, lines, 4, "From-Address: ", step.sourceText.View()));
    FUZZ_CHECK(IsLine(text, lines, 5, "Packet-Id: ",
                      std::string_view(id.data(), static_cast<std::size_t>(written.ptr - id.data()))));
    ++step.sent;
    ++step.nextId;
}

// No address in two slots in use: the addresses of the slots in use, sorted,
// have no neighbours alike.
bool NoAddressTwice() {
    std::array<Ipv4Address, kClientSlots> inUse{};
    std::size_t count = 0;
    for (const ClientSlot& slot : ClientTable) {
        if (slot.inUse) {
            inUse[count++] = slot.address;
        }
    }
    std::sort(inUse.begin(), inUse.begin() + static_cast<std::ptrdiff_t>(count));
    return std::adjacent_find(inUse.begin(), inUse.begin() + static_cast<std::ptrdiff_t>(count)) ==
           inUse.begin() + static_cast<std::ptrdiff_t>(count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // What the server logs is of no interest here.
    SetLogOutput([](std::string_view /*bytes*/) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::ResetState();
    testing::Platform().observer = CheckSend;
    ServerPort = 2427;
    model = {};
    step = {};
    Input in(data, size);

    while (!in.Empty()) {
        const std::uint8_t kind = in.Byte();
        // Four blocks of 256 addresses: enough hosts to fill the table and more.
        const Ipv4Address source = testing::Address(198, 18, 1U + ((kind >> 5) & 3U), in.Byte());
        BuildDatagram(kind, in);
        testing::Platform().next = datagram.View();
        testing::Platform().nextSource = source;
        testing::Platform().hasNext = true;
        Datagram received{};
        FUZZ_CHECK(ReceiveDatagram(received) == 0);
        FUZZ_CHECK(received.source == source && received.text.size() <= 256);
        // The model reads the text before the server handles it: the same
        // bytes, since nothing is received in between.
        step.recipients = Expect(received.text, source);
        step.sent = 0;
        step.source = source;
        step.sourceText = Dotted(source);
        HandleDatagram(received.text, received.source);
        LogFlush();
        FUZZ_CHECK(step.sent == step.recipients.count);
        FUZZ_CHECK(PacketIdCounter == step.nextId);

        for (std::size_t i = 0; i < ClientTable.size(); ++i) {
            const ClientSlot& slot = ClientTable[i];
            FUZZ_CHECK(slot.inUse == model[i].inUse);
            FUZZ_CHECK(!slot.inUse || slot.address == model[i].address);
        }
        FUZZ_CHECK(NoAddressTwice());
    }
    // What this input allocated is freed within it, so that libFuzzer's leak
    // check has nothing to run again.
    testing::ResetState();
    return 0;
}
