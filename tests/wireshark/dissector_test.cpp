// The Wireshark dissector against the server's own parser: every datagram
// of a table (the parser's cases, the fuzz corpus and a few more) goes into a
// capture, tshark reads it with the dissector, and each field must hold,
// byte for byte, what ParseNotice keeps, and the kind what the server does
// with the datagram. Then the expert info, the port preference, and a
// capture recorded from a real conversation.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fixture.h"
#include "parse_cases.h"
#include "protocol/parse_notice.h"
#include "protocol/command.h"
#include "scripted_platform.h"

namespace tolvane::e2e {
namespace {

// The defaults describe a peer's datagram to the server. A server's notice sets sourcePort to
// kDefaultPort as well, because the dissector also judges a notice by the port it came from.
struct Datagram {
    std::string what;
    std::string bytes;  // the whole UDP payload
    std::uint16_t sourcePort = 40000;
    std::uint16_t destinationPort = kDefaultPort;
};

// ---- a capture file: pcap, raw IPv4 (link type 101)

void Put16(std::string& out, unsigned value) {
    // High byte first, the network order of the IP and UDP headers: 2427 is 0x097B and goes out as
    // 09 7b.
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// Built from the inside out, since each header states the length of what it carries: a payload of
// 10 bytes gives a UDP length of 18 and an IP total length of 38.
std::string Packet(const Datagram& d) {
    std::string udp;
    Put16(udp, d.sourcePort);
    Put16(udp, d.destinationPort);
    Put16(udp, static_cast<unsigned>(8 + d.bytes.size()));
    Put16(udp, 0);  // no checksum
    udp += d.bytes;
    // Version 4 and a header of five 32-bit words, which is the 20 added to the total length
    // below.
    std::string ip = {0x45, 0};
    Put16(ip, static_cast<unsigned>(20 + udp.size()));
    // Identification and fragment fields of zero, a time to live of 64, protocol 17 (UDP), and a
    // header checksum left at zero. The braces build the string byte by byte; a literal would end
    // at its first zero.
    ip += std::string{0, 0, 0, 0, 64, 17, 0, 0};
    ip += std::string{static_cast<char>(198), 18, 1, 5, static_cast<char>(198), 18, 0, 1};
    return ip + udp;
}

void PutLittle32(std::ofstream& out, std::uint32_t value) {
    // Low byte first whatever the host's own order is. The capture's magic number, written the
    // same way, tells the reader which order the file uses.
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    out.write(bytes, 4);
}

// Writes a 24-byte file header, then a 16-byte record header before each packet. The process id in
// the name keeps parallel test runs apart; the caller removes the file.
std::string WriteCapture(const std::vector<Datagram>& datagrams) {
    std::string path =
        (std::filesystem::temp_directory_path() / ("tolvane-dissector-" + std::to_string(getpid()) + ".pcap"))
            .string();
    std::ofstream out(path, std::ios::binary);
    PutLittle32(out, 0xa1b2c3d4);
    // Two 16-bit numbers in one write: low byte first this becomes 02 00 04 00, the major version
    // and then the minor.
    PutLittle32(out, 0x00040002);  // version 2.4
    PutLittle32(out, 0);
    PutLittle32(out, 0);
    // The longest packet the capture may hold; the link type follows.
    PutLittle32(out, 65535);
    PutLittle32(out, 101);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const std::string packet = Packet(datagrams[i]);
        // The index serves as the time in seconds, so the packets are one second apart and in
        // table order. The two lengths below are equal because no packet is cut short in the
        // capture.
        PutLittle32(out, static_cast<std::uint32_t>(i));
        PutLittle32(out, 0);
        PutLittle32(out, static_cast<std::uint32_t>(packet.size()));
        PutLittle32(out, static_cast<std::uint32_t>(packet.size()));
        out.write(packet.data(), static_cast<std::streamsize>(packet.size()));
    }
    // The stream is flushed and closed as the function ends, so the file is complete before a
    // caller hands it to tshark.
    return path;
}

// ---- tshark's reading

bool HaveTshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }  // NOLINT(cert-env33-c)

// Runs tshark with the dissector loaded and returns its standard output. Its error output and exit
// status are dropped, so a failed run shows up only as missing text or a wrong packet count in the
// caller.
std::string RunTshark(const std::string& arguments) {
    std::string out;
    const std::string command = "tshark -X lua_script:" TOLVANE_DISSECTOR " " + arguments + " 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {  // NOLINT(cert-env33-c): a command of our own making
        char chunk[65536];
        for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            out.append(chunk, count);
        }
        pclose(pipe);
    }
    return out;
}

// One field of one packet. If the field occurs more than once, show and hex are those of the last
// occurrence, and only count reveals the others.
struct Field {
    std::string show;
    std::string hex;  // the bytes of the field's range, as PDML gives them
    int count = 0;
};
using Dissected = std::map<std::string, Field>;

std::string Attribute(const std::string& element, const std::string& name) {
    // The leading space keeps a search for name from matching inside showname, and the equals sign
    // keeps show from matching showname. A missing attribute gives an empty string, the same as an
    // empty one.
    const std::string key = " " + name + "=\"";
    const std::size_t at = element.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + key.size();
    // The next quote ends the value, since a quote inside it is written as an entity.
    std::string raw = element.substr(start, element.find('"', start) - start);
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            text += raw[i];
            continue;
        }
        const std::size_t end = raw.find(';', i);
        const std::string entity = raw.substr(i + 1, end - i - 1);
        // Turns the XML entities back into characters, with the apostrophe as the fallback:
        // a&amp;b becomes a&b. The index then moves to the semicolon, and the loop steps past it.
        text += entity == "amp" ? "&" : entity == "lt" ? "<" : entity == "gt" ? ">" : entity == "quot" ? "\"" : "'";
        i = end;
    }
    return text;
}

// The tolvane fields (expert info included) of each packet, from PDML.
std::vector<Dissected> Dissect(const std::string& capture, const std::string& options = {}) {
    std::vector<Dissected> packets;
    // The options come before the file name, so a caller can set a preference or a Decode As rule
    // for this one reading.
    std::istringstream pdml(RunTshark(options + " -r " + capture + " -T pdml"));
    for (std::string line; std::getline(pdml, line);) {
        // Each packet gets an entry even if the dissector finds nothing in it. That keeps entry i
        // in step with datagram i of the capture.
        if (line.find("<packet>") != std::string::npos) {
            packets.emplace_back();
        }
        // PDML puts each field's opening tag on a line of its own, so a search by line is enough.
        // The prefix leaves out the IP and UDP fields.
        const std::size_t at = line.find("<field name=\"tolvane.");
        if (at == std::string::npos || packets.empty()) {
            continue;
        }
        const std::string element = line.substr(at);
        // The first sight of a name creates its field with a count of 0; a repeat overwrites the
        // texts and raises the count.
        Field& field = packets.back()[Attribute(element, "name")];
        field.show = Attribute(element, "show");
        field.hex = Attribute(element, "value");
        ++field.count;
    }
    return packets;
}

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Without the cast a byte such as 0xff could be negative and index before the table. The
        // digits are lower case to compare equal with PDML's value attribute.
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A skip without tshark, except under CI.
#define REQUIRE_TSHARK()                                                                      \
    do {                                                                                      \
        if (!HaveTshark()) {                                                                  \
            const char* ci = std::getenv("CI");                                               \
            ASSERT_FALSE(ci != nullptr && std::strcmp(ci, "true") == 0)                       \
                << "tshark is missing (bash .ci/install-packages installs it)";               \
            GTEST_SKIP() << "skipping: tshark is not installed (apt-get install tshark)";     \
        }                                                                                     \
    } while (false)

class DissectorTest : public ::testing::Test {
protected:
    // The macro returns from the function it stands in, so it has to be in SetUp itself for a skip
    // to keep the test body from running.
    void SetUp() override { REQUIRE_TSHARK(); }
};

class RecordedConversationTest : public HostsTest {
protected:
    void SetUp() override {
        // Before the base class, so that a skip returns without setting up any hosts.
        REQUIRE_TSHARK();
        HostsTest::SetUp();
    }
};

std::vector<Datagram> DifferentialTable() {
    std::vector<Datagram> table;
    for (const auto& c : testing::kParseCases) {
        table.push_back({c.what, c.text + '\0'});
    }
    // The corpus files go in unchanged, with or without a NUL at the end. Directory order is not
    // fixed, so each entry carries its file name for the failure messages.
    for (const auto& entry : std::filesystem::directory_iterator(TOLVANE_FUZZ_CORPUS "/parse_notice")) {
        table.push_back({"corpus " + entry.path().filename().string(), ReadFile(entry.path())});
    }
    for (const auto& entry : std::filesystem::directory_iterator(TOLVANE_FUZZ_CORPUS "/server")) {
        table.push_back({"corpus server/" + entry.path().filename().string(), ReadFile(entry.path())});
    }
    const std::string tag = "TOLVANE/1.0\r\n";
    // Texts on which number readers disagree. Lua's tonumber takes 0x1F as 31 and 1e3 as 1000;
    // 4294967297 and -4294967295 both become 1 if wrapped to 32 bits; 2147483648 and -2147483649
    // lie one step outside the signed range.
    for (const char* command : {"0x1F", "1e3", "4294967297", "-4294967295", "+7", "2147483648", "-2147483649",
                                "99999999999999999999", "-", "  12x"}) {
        table.push_back({std::string("command ") + command, tag + "Command: " + command + "\r\n\r\n" + '\0'});
    }
    // The literal is split after \x01 because the b that follows would otherwise be read as
    // another digit of the escape.
    table.push_back({"bytes 0x01, 0x7f and 0xff in values",
                     tag + "From: a\x01" "b\xff\r\nAbsence: \xff\xfe\r\nTo: \x7f\r\nPacket-Id: \x01\r\n\r\n" + '\0'});
    table.push_back({"a server's notice", Notice(4, PeerAddress(5), "alice", PeerAddress(7), 17, "lunch") + '\0',
                     kDefaultPort});
    // The lines before the value and its name take 13 + 12 + 6 = 31 bytes, so the first 256 bytes
    // hold 225 of the 300 letters and no line end.
    table.push_back({"over 256 bytes", tag + "Command: 1\r\nFrom: " + std::string(300, 'z') + '\0'});
    // The From line lies behind the NUL, where the server never looks, so the dissector must not
    // show it either.
    table.push_back({"a NUL before the headers end", tag + "Command: 1\r\n" + '\0' + "From: x\r\n\r\n"});
    table.push_back({"From-Address only, cut", tag + "From-Address: " + std::string(70, '9') + "\r\n\r\n" + '\0'});
    return table;
}

TEST_F(DissectorTest, EveryFieldIsWhatTheServersParserKeeps) {
    const std::vector<Datagram> table = DifferentialTable();
    const std::string capture = WriteCapture(table);
    const std::vector<Dissected> packets = Dissect(capture);
    // Removed before the first assertion, so a failure leaves no capture behind.
    std::remove(capture.c_str());
    // Every check below pairs packet i with table row i, which means nothing if the counts differ.
    ASSERT_EQ(packets.size(), table.size());
    const std::pair<HeaderIndex, const char*> fields[] = {
        {HeaderIndex::To, "tolvane.to"},
        {HeaderIndex::From, "tolvane.from"},
        {HeaderIndex::ReceivedPacketId, "tolvane.received_packet_id"},
        {HeaderIndex::PacketId, "tolvane.packet_id"},
        {HeaderIndex::Absence, "tolvane.absence"},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Datagram& d = table[i];
        // A copy, because operator[] adds a field that is missing. An absent field then compares
        // as a count of 0 and empty hex.
        Dissected got = packets[i];
        if (d.bytes.empty()) {
            // Wireshark hands no empty payload to a dissector; the server rejects it.
            EXPECT_EQ(got.count("tolvane.kind"), 0U) << d.what;
            continue;
        }
        // The server's reading: the text up to the first NUL of its first 256 bytes.
        std::string text = d.bytes.substr(0, 256);
        if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
            text.resize(nul);
        }
        ParsedNotice notice;
        const bool accepted = ParseNotice(text, notice) == 0;
        // IsServerNotice is asked only about a datagram the parser accepted; a rejected one is
        // invalid whatever its headers say.
        const char* kind = !accepted ? "invalid" : IsServerNotice(notice) ? "notice" : "announcement";
        EXPECT_EQ(got["tolvane.kind"].show, kind) << d.what;
        EXPECT_EQ(got["tolvane.kind"].count, 1) << d.what;
        // These checks run for rejected datagrams too: the dissector must show whatever
        // ParseNotice had stored in the notice. A header given twice must still come out as one
        // field.
        for (const auto& [index, name] : fields) {
            // Present: the value the server keeps, byte for byte. Absent: the server keeps nothing.
            EXPECT_LE(got[name].count, 1) << d.what << " " << name;
            EXPECT_EQ(got[name].hex, Hex(notice.values.Get(index))) << d.what << " " << name;
        }
        // Unlike the headers above, this one has a flag of its own, so its presence is checked
        // exactly and a present but empty address counts as 1.
        EXPECT_EQ(got["tolvane.from_address"].count, notice.hasFromAddress ? 1 : 0) << d.what;
        EXPECT_EQ(got["tolvane.from_address"].hex, Hex(notice.FromAddress())) << d.what;
        std::int32_t command = 0;
        // The command is compared as a number, not as bytes. If the datagram is rejected or
        // ReadCommand refuses the text, the field must be missing altogether.
        if (accepted && ReadCommand(notice.values.Get(HeaderIndex::Command), command) == 0) {
            EXPECT_EQ(got["tolvane.command"].count, 1) << d.what;
            EXPECT_EQ(got["tolvane.command"].show, std::to_string(command)) << d.what;
        } else {
            EXPECT_EQ(got["tolvane.command"].count, 0) << d.what;
        }
        // Where every byte is printable, the shown string is the value itself.
        const std::string from(notice.values.Get(HeaderIndex::From));
        // An empty value passes this test as well, so an absent From must have an empty shown
        // string.
        if (std::all_of(from.begin(), from.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
            EXPECT_EQ(got["tolvane.from"].show, from) << d.what;
        }
    }
    testing::TakeLog();  // the parser's "invalid packet header." lines
}

TEST_F(DissectorTest, ExpertInfoWhereTheServersReadingDiffersFromAPersons) {
    const std::string tag = "TOLVANE/1.0\r\n";
    const std::string notice = Notice(1, PeerAddress(5), "alice", PeerAddress(5), 3, "") + '\0';
    // The names are those of the expert fields without their common prefix. The sets are compared
    // whole, so an unexpected remark fails a case just as a missing one does.
    const struct {
        Datagram datagram;
        std::set<std::string> experts;
    } cases[] = {
        {{"ordinary", tag + "Command: 1\r\nFrom: alice\r\n\r\n" + '\0'}, {}},
        {{"no tag", std::string("HELLO") + '\0'}, {"no_tag"}},
        {{"no trailing NUL", tag + "Command: 1\r\n\r\n"}, {"no_nul"}},
        {{"a tab after the colon", tag + "From:\talice\r\n\r\n" + '\0'}, {"tab"}},
        {{"LF-only line ends", "TOLVANE/1.0\nCommand: 1\n\n" + std::string(1, '\0')}, {"lf_only"}},
        {{"a value cut at 63", tag + "From: " + std::string(64, 'n') + "\r\n\r\n" + '\0'}, {"cut_value"}},
        {{"a name in another case", tag + "command: 1\r\n\r\n" + '\0'}, {"name_case"}},
        {{"a server's notice from the service port", notice, kDefaultPort}, {}},
        {{"a server's notice from another port", notice, 5555}, {"other_port"}},
    };
    std::vector<Datagram> datagrams;
    for (const auto& c : cases) {
        datagrams.push_back(c.datagram);
    }
    const std::string capture = WriteCapture(datagrams);
    const std::vector<Dissected> packets = Dissect(capture);
    std::remove(capture.c_str());
    ASSERT_EQ(packets.size(), std::size(cases));
    for (std::size_t i = 0; i < packets.size(); ++i) {
        std::set<std::string> experts;
        for (const auto& [name, field] : packets[i]) {
            // True only where the name starts with the prefix, which is 15 characters long; what
            // follows it is the name used in the table.
            if (name.rfind("tolvane.expert.", 0) == 0) {
                experts.insert(name.substr(15));
            }
        }
        EXPECT_EQ(experts, cases[i].experts) << cases[i].datagram.what;
    }
}

TEST_F(DissectorTest, ThePortIsAPreferenceAndDecodeAsWorks) {
    // The NUL is added as a string of its own: a literal plus '\0' would add zero to a pointer and
    // append nothing.
    const std::string join = "TOLVANE/1.0\r\nCommand: 1\r\nFrom: alice\r\n\r\n" + std::string(1, '\0');
    const std::string capture = WriteCapture({{"2427", join, 40000, 2427},
                                              {"3000", join, 40000, 3000},
                                              {"4000", join, 40000, 4000}});
    // Gives one sign per packet in capture order, plus where the dissector took the packet. The
    // same capture is read three times, so it is removed only at the end.
    auto decoded = [&](const std::string& options) {
        std::string which;
        for (const Dissected& packet : Dissect(capture, options)) {
            which += packet.contains("tolvane.kind") ? '+' : '-';
        }
        return which;
    };
    EXPECT_EQ(decoded(""), "+--");
    // The preference replaces the port: 3000 is decoded and 2427 no longer is. Decode As, in the
    // next check, adds 4000 and keeps 2427.
    EXPECT_EQ(decoded("-o tolvane.port:3000"), "-+-");
    EXPECT_EQ(decoded("-d udp.port==4000,tolvane"), "+-+");
    std::remove(capture.c_str());
}

// Any host that can reach the port chooses these bytes, and an operator reads
// the summary line on a terminal: nothing in it may be a control byte.
TEST_F(DissectorTest, TheSummaryLineShowsNoRawByteOfTheDatagram) {
    const std::string tag = "TOLVANE/1.0\r\n";
    // Terminal sequences that set the window title and clear the screen, then DEL, a byte that is
    // not valid UTF-8, and a backslash.
    const std::string hostile = "e\x1b]0;X\x07\x1b[2J\x7f\xff\\";
    // Control and non-ASCII bytes appear as \x and two digits. The backslash is doubled, so text
    // that merely spells out \x1b cannot pass for the byte itself.
    const std::string shown = "e\\x1b]0;X\\x07\\x1b[2J\\x7f\\xff\\\\";
    // Every value the summary shows; a CR ends a value as it ends the line.
    const std::string notice = tag + "Command: 1\r\nTo: " + hostile + "\r\nFrom: " + hostile +
                               "\r\nFrom-Address: " + hostile + "\r\nPacket-Id: " + hostile +
                               "\r\nAbsence: " + hostile + "\r\n\r\n" + '\0';
    // The xx stands after a bare CR, so it belongs to no value and is missing from the expected
    // line.
    const std::string announcement =
        tag + "Command: 4\r\nFrom: " + hostile + "\rxx\r\nAbsence: " + hostile + "\r\n\r\n" + '\0';
    const std::string capture =
        WriteCapture({{"notice", notice, kDefaultPort}, {"announcement", announcement}});
    const std::string info = RunTshark("-r " + capture + " -T fields -e _ws.col.Info");
    std::remove(capture.c_str());
    EXPECT_EQ(info, "notice join " + shown + " (" + shown + ") to " + shown + ", packet " + shown + ": " + shown +
                        "\nannouncement absence from " + shown + ": " + shown + "\n");
    // Checks the whole output, apart from the expected text above. The newline is allowed because
    // tshark ends each packet's line with one.
    EXPECT_TRUE(std::all_of(info.begin(), info.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); }))
        << info;
}

// A real conversation between the server and two peers, recorded by dumpcap
// in the server's namespace: the Info column of each datagram.
TEST_F(RecordedConversationTest, InfoColumnOfEachDatagram) {
    const std::string capture =
        (std::filesystem::temp_directory_path() / ("tolvane-conversation-" + std::to_string(getpid()) + ".pcap"))
            .string();
    const std::string interface = "tv" + std::to_string(getpid()) + "a";
    // The -P option selects pcap instead of pcapng, which the size check below depends on, and the
    // filter keeps everything but UDP out of the file.
    auto dumpcap = std::make_unique<Program>(ServerHost(),
                                            std::vector<std::string>{"-q", "-i", interface, "-P", "-w", capture,
                                                                     "-f", "udp"},
                                            std::string(),
                                            // Through `ip netns exec`, whose /sys is the namespace's:
                                            // libpcap reads the interface there.
                                            std::vector<std::string>{"ip", "netns", "exec", ServerHost().Name(),
                                                                     "dumpcap"});
    ASSERT_TRUE(dumpcap->WaitForLog("Capturing on", 10s)) << dumpcap->Log();
    // It says so a little before it captures: send markers, to a port no
    // one serves, until the first has been written.
    const Peer marker = Sender(3);
    auto written = [&] {
        std::error_code missing;
        const std::uintmax_t size = std::filesystem::file_size(capture, missing);
        // On an error file_size returns the largest possible number, so a missing file has to be
        // ruled out before the size is compared. A pcap header alone is 24 bytes.
        return !missing && size > 24;  // more than the file's header
    };
    // At most 100 tries of 50 ms, about five seconds. The markers stay in the capture, but port 9
    // is not the dissector's, so the display filter drops them later.
    for (int i = 0; i < 100 && !written(); ++i) {
        marker.SendTo(ServerAddress(), 9, "marker");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(written()) << "dumpcap captured nothing";
    // Started only once capturing is proven, so the first announcement cannot be missed.
    auto server = StartServer();
    const Peer alice = Listener(1);
    const Peer bob = Listener(2);
    // Waits until the server has logged the datagram before the next one is sent, which fixes the
    // order of the conversation. A failed ASSERT leaves only this lambda; the test itself goes on.
    auto say = [&](const Peer& peer, const std::string& datagram) {
        peer.SendTo(ServerAddress(), kDefaultPort, datagram);
        ASSERT_TRUE(server->WaitForLog(ReceivedBlock(peer.Addr(), TextOf(datagram)), 5s));
    };
    say(alice, Announcement(1, "alice", "away"));
    say(bob, Announcement(1, "bob"));
    say(bob, Announcement(4, "bob", "lunch"));
    say(alice, Announcement(2, "alice"));
    server->LogAfterQuiet(200ms);
    std::this_thread::sleep_for(300ms);  // dumpcap writes what it has seen
    // An interrupt lets dumpcap finish the file and end by itself; its exit is awaited before
    // tshark reads the capture.
    dumpcap->Signal(SIGINT);
    ASSERT_TRUE(dumpcap->WaitExit(10s).has_value());

    const std::string info = RunTshark("-r " + capture + " -Y tolvane -T fields -e _ws.col.Info");
    std::remove(capture.c_str());
    // Four announcements and six notices. Alice's join is told to herself alone, Bob's join and
    // absence to both, and Alice's leave to Bob only. The packet number runs on over all
    // receivers, from 0 to 5, and an empty text also drops its colon.
    EXPECT_EQ(info,
              "announcement join from alice: away\n"
              "notice join alice (198.18.1.1) to 198.18.1.1, packet 0: away\n"
              "announcement join from bob\n"
              "notice join bob (198.18.1.2) to 198.18.1.1, packet 1\n"
              "notice join bob (198.18.1.2) to 198.18.1.2, packet 2\n"
              "announcement absence from bob: lunch\n"
              "notice absence bob (198.18.1.2) to 198.18.1.1, packet 3: lunch\n"
              "notice absence bob (198.18.1.2) to 198.18.1.2, packet 4: lunch\n"
              "announcement leave from alice\n"
              "notice leave alice (198.18.1.1) to 198.18.1.2, packet 5\n");
}

}  // namespace
}  // namespace tolvane::e2e
