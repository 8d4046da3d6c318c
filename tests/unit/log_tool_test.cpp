// The log's reader against the server's own log (the real logic over the
// scripted platform) and against what a log can hold that is not the
// server's: torn, foreign, binary, over-long.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <string>
#include <vector>

#include "control/start_record.h"
#include "log/log.h"
#include "log/received_text.h"
#include "log_tool/block_filter.h"
#include "log_tool/block_meaning.h"
#include "log_tool/block_output.h"
#include "log_tool/block_reader.h"
#include "log_tool/log_folder.h"
#include "log_tool/sessions.h"
#include "log_tool/tai_stamp.h"
#include "log_tool/time_spec.h"
#include "log_tool/welcome_blocks.h"
#include "net/endpoint.h"
#include "protocol/compose_announcement.h"
#include "protocol/shown_bytes.h"
#include "relay/client_table.h"
#include "relay/forget_members.h"
#include "relay/handle_datagram.h"
#include "relay/member_marks.h"
#include "relay/welcome.h"
#include "relay/limit_datagram.h"
#include "relay/rate_limit_setting.h"
#include "relay/source_buckets.h"
#include "scripted_platform.h"
#include "service/start_line.h"

namespace tolvane {
namespace {

using testing::Address;
using testing::Platform;
using testing::TakeLog;

struct Seen {
    BlockKind kind;
    Ipv4Address address;
    std::string text;
    bool torn;
    std::string stamp;
};

void Keep(const LogBlock& block, void* context) {
    static_cast<std::vector<Seen>*>(context)->push_back(
        {block.kind, block.address, std::string(block.Text()), block.torn, std::string(block.Stamp())});
}

// The blocks of `bytes`, fed in pieces of `piece` bytes, as one source.
std::vector<Seen> Blocks(const std::string& bytes, std::size_t piece = 1 << 20, std::uint64_t* foreign = nullptr) {
    std::vector<Seen> seen;
    BlockReader reader;
    reader.sink = Keep;
    reader.context = &seen;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        FeedBytes(reader, bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    EndSource(reader);
    FinishBlocks(reader);
    if (foreign != nullptr) {
        *foreign = reader.foreignLines;
    }
    return seen;
}

// A label of s6-log's for `seconds` since 1970 UTC, and a stamped log of
// lines: every line of `text` gets the label.
std::string Label(long long seconds) {
    char label[32];
    (void)std::snprintf(label, sizeof label, "@%016llx%08x", (1ULL << 62) + 37ULL + static_cast<unsigned long long>(seconds),
                        0U);
    return label;
}
std::string Stamped(const std::string& text, long long seconds) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        out += Label(seconds) + " " + text.substr(at, end - at + 1);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

Ipv4Address Peer(unsigned n) { return Address(198, 18, 1, n); }

std::string Announcement(Command command, const std::string& from = "", const std::string& note = "") {
    char out[kMaxAnnouncementLength + 1];
    const int length = ComposeAnnouncement(out, sizeof out, command, from, note);
    return std::string(out, static_cast<std::size_t>(length < 0 ? 0 : length)) + '\0';
}

class LogToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Reset();
        ServerPort = 2427;
        ThisStart() = StartRecord{};
        MarkReceivedText(false);
    }
    void TearDown() override {
        testing::Reset();
        MarkReceivedText(false);
    }

    // The server receives `bytes` from `source` and does what it does; its log.
    static std::string Serve(Ipv4Address source, const std::string& bytes) {
        Platform().receives.push_back({bytes, source});
        Datagram datagram{};
        EXPECT_EQ(ReceiveDatagram(datagram), 0);
        HandleDatagram(datagram.text, datagram.source);
        return TakeLog();
    }

    // A start's banner, with the service's line after it unless by hand.
    static std::string Start(StartKind kind, int members = 0) {
        LogWrite("Tolvane Server 1.0.1  Copyright (c) 2026 the Tolvane developers\n");
        if (kind != StartKind::ByHand) {
            ThisStart().kind = kind;
            ThisStart().members = members;
            LogServiceStartLine();
        }
        return TakeLog();
    }
};

TEST_F(LogToolTest, EveryBlockOfTheServersOwnLogIsReadBackByteForByte) {
    std::string log = Start(StartKind::ByHand);
    log += Serve(Peer(5), Announcement(CommandJoin, "alice", "away"));
    log += Serve(Peer(7), Announcement(CommandJoin, "bob"));
    log += Serve(Peer(7), Announcement(CommandAbsence, "bob", "lunch"));
    log += Serve(Peer(9), std::string("hello\r\n<< received from 198.18.1.5\n\x01\xff", 37));
    log += Serve(Peer(5), Announcement(CommandLeave));
    const std::vector<testing::SentDatagram> sent = Platform().sent;

    // Cut anywhere between two reads, the log reads the same.
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
        const std::vector<Seen> blocks = Blocks(log, piece);
        std::vector<std::string> sentTexts;
        std::vector<std::string> receivedTexts;
        for (const Seen& b : blocks) {
            EXPECT_FALSE(b.torn);
            if (b.kind == BlockKind::Sent) {
                sentTexts.push_back(b.text);
            } else if (b.kind == BlockKind::Received) {
                receivedTexts.push_back(b.text);
            }
        }
        ASSERT_EQ(sentTexts.size(), sent.size()) << piece;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sentTexts[i] + '\0', sent[i].bytes) << "sent " << i;
        }
        // The hostile datagram carries a heading of its own: it reads as the
        // two blocks it pretends to be, and the rest is the server's.
        ASSERT_EQ(receivedTexts.size(), 6U) << piece;
        EXPECT_EQ(receivedTexts[0], Announcement(CommandJoin, "alice", "away").substr(0, receivedTexts[0].size()));
        EXPECT_EQ(receivedTexts[3], "hello\r");
        EXPECT_EQ(receivedTexts[4], "\x01\xff");
        EXPECT_EQ(blocks.front().kind, BlockKind::Banner);
    }
}

TEST_F(LogToolTest, WhatIsNotTheServersIsPassedOverOrRefusedNeverTakenForABlock) {
    const std::string longLine(5000, 'x');
    const struct {
        const char* name;
        std::string bytes;
        std::vector<BlockKind> kinds;
        std::uint64_t foreign;
        bool lastTorn;
    } cases[] = {
        {"a torn last block", "<< received from 198.18.1.5\nTOLVANE/1.0\r\nCommand: 1\r\nFro", {BlockKind::Received}, 0,
         true},
        {"a torn heading is no heading", "invalid packet header.\n<< received from 198.18.1.5", {BlockKind::Error}, 1,
         false},
        {"not a log of ours", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/:/usr/sbin/nologin\n", {}, 2, false},
        {"binary junk", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\n\xff\xfe\n", 14), {}, 2, false},
        {"a line longer than any block", "bind error\n" + longLine + "\nbind error\n",
         {BlockKind::Error, BlockKind::Error}, 1, false},
        {"an over-long line ends the block it follows",
         "<< received from 198.18.1.5\nTOLVANE/1.0\r\n" + longLine + "\nmore\n", {BlockKind::Received}, 2, false},
        {"no more text than a datagram holds",
         "<< received from 198.18.1.5\n" + std::string(200, 'a') + "\n" + std::string(100, 'b') + "\n",
         {BlockKind::Received}, 1, false},
        {"an address the server never writes", "<< received from 198.018.1.5\n>> send to 1.2.3\n", {}, 2, false},
        {"a banner and the service's line", "Tolvane Server 1.0.1  Copyright\n** service start: table kept, 2 members\n",
         {BlockKind::Banner, BlockKind::StartLine}, 0, false},
        // A refusal for the allow-list ends the block before it, as an error does.
        {"a datagram from outside the allow-list",
         "<< received from 198.18.1.5\nTOLVANE/1.0\r\n\r\n** not allowed: datagram from 198.18.2.9 refused\n"
         "** not allowed: datagram from 198.18.2.9 refused, and 7 more since the last line\n"
         ">> send to 198.18.1.5\nTOLVANE/1.0\r\n\r\n",
         {BlockKind::Received, BlockKind::Error, BlockKind::Error, BlockKind::Sent}, 0, false},
    };
    for (const auto& c : cases) {
        std::uint64_t foreign = 0;
        const std::vector<Seen> blocks = Blocks(c.bytes, 1 << 20, &foreign);
        std::vector<BlockKind> kinds;
        kinds.reserve(blocks.size());
        for (const Seen& b : blocks) {
            kinds.push_back(b.kind);
        }
        EXPECT_EQ(kinds, c.kinds) << c.name;
        EXPECT_EQ(foreign, c.foreign) << c.name;
        EXPECT_EQ(!blocks.empty() && blocks.back().torn, c.lastTorn) << c.name;
    }
}

// Files of a folder one after the other, as the reader is given them.
std::vector<Seen> BlocksOfFiles(const std::vector<std::string>& files, std::uint64_t* foreign = nullptr) {
    std::vector<Seen> seen;
    BlockReader reader;
    reader.sink = Keep;
    reader.context = &seen;
    for (const std::string& file : files) {
        FeedBytes(reader, file.data(), file.size());
        EndSource(reader);
    }
    FinishBlocks(reader);
    if (foreign != nullptr) {
        *foreign = reader.foreignLines;
    }
    return seen;
}

// A block may go on in the next file when the writer closed the first
// between two lines; a killed writer's file may end within a line, and then
// its block ends there, torn, whatever the next file begins with.
TEST_F(LogToolTest, ABlockGoesOnAcrossFilesUnlessALineIsTornBetweenThem) {
    const std::string heading = ">> send to 198.18.1.5\nTOLVANE/1.0\r\nCommand: 4\r\n";
    const std::string rest = "To: 198.18.1.5\r\nFrom: alice\r\nFrom-Address: 198.18.1.7\r\nPacket-Id: 3\r\n\r\n\n";
    const std::string next = "<< received from 198.18.1.7\nTOLVANE/1.0\r\nCommand: 2\r\n\r\n\n";
    std::uint64_t foreign = 0;
    const std::vector<Seen> whole = BlocksOfFiles({heading, rest + next}, &foreign);
    ASSERT_EQ(whole.size(), 2U);
    EXPECT_EQ(whole[0].text, "TOLVANE/1.0\r\nCommand: 4\r\n" + rest.substr(0, rest.size() - 1));
    EXPECT_FALSE(whole[0].torn);
    EXPECT_EQ(foreign, 0U);

    const std::vector<Seen> torn = BlocksOfFiles({heading + "To: 198.1", "8.1.5\r\nFrom: alice\r\n" + next}, &foreign);
    ASSERT_EQ(torn.size(), 2U);
    EXPECT_EQ(torn[0].kind, BlockKind::Sent);
    EXPECT_TRUE(torn[0].torn);
    EXPECT_EQ(torn[0].text, "TOLVANE/1.0\r\nCommand: 4\r\nTo: 198.1");
    EXPECT_EQ(foreign, 2U);  // the rest of the torn block, passed over
    EXPECT_EQ(torn[1].kind, BlockKind::Received);
    EXPECT_FALSE(torn[1].torn);
}

TEST_F(LogToolTest, StampsAreTakenOffEveryLineAndKeptForTheBlock) {
    const std::string plain = Serve(Peer(5), Announcement(CommandJoin, "alice"));
    const std::vector<Seen> bare = Blocks(plain);
    const std::vector<Seen> stamped = Blocks(Stamped(plain, 1798160000));
    ASSERT_EQ(bare.size(), 2U);
    ASSERT_EQ(stamped.size(), bare.size());
    for (std::size_t i = 0; i < bare.size(); ++i) {
        EXPECT_EQ(stamped[i].text, bare[i].text);
        EXPECT_EQ(stamped[i].stamp, Label(1798160000));
        EXPECT_EQ(bare[i].stamp, "");
    }
    std::int64_t at = 0;
    ASSERT_EQ(StampNanoseconds(Label(1798160000), at), 0);
    EXPECT_EQ(at, 1798160000LL * 1'000'000'000);
    EXPECT_EQ(StampNanoseconds("@400000000000000000000000", at), -1);  // before 1970
    EXPECT_EQ(StampNanoseconds("@40000000698d0b00ffffffff", at), -1);  // past a second's nanoseconds
    EXPECT_EQ(StampNanoseconds("@40000000698d0b003b9aca00", at), -1);  // a whole second's: no time
    ASSERT_EQ(StampNanoseconds("@40000000698d0b003b9ac9ff", at), 0);   // the last nanosecond of one
    EXPECT_EQ(at % 1'000'000'000, 999'999'999);
}

struct SeenSession {
    std::string name;
    Ipv4Address address;
    SessionEnd end;
    long long from, to;  // seconds; -1 unknown
};

void KeepSession(const Session& s, void* context) {
    static_cast<std::vector<SeenSession>*>(context)->push_back(
        {std::string(s.Name()), s.address, s.end, s.fromKnown ? s.from / 1'000'000'000 : -1,
         s.toKnown ? s.to / 1'000'000'000 : -1});
}

std::vector<SeenSession> Sessions(const std::string& log) {
    std::vector<SeenSession> seen;
    SessionTracker tracker;
    tracker.sink = KeepSession;
    tracker.context = &seen;
    BlockReader reader;
    reader.sink = [](const LogBlock& block, void* context) { SeeBlock(*static_cast<SessionTracker*>(context), block); };
    reader.context = &tracker;
    FeedBytes(reader, log.data(), log.size());
    EndSource(reader);
    FinishBlocks(reader);
    FinishSessions(tracker);
    return seen;
}

TEST_F(LogToolTest, SessionsEndByLeaveForgetAndEmptyStartAndGoOnOverAKeptStart) {
    long long t = 1798160000;
    std::string log = Stamped(Start(StartKind::Fresh), t);
    log += Stamped(Serve(Peer(5), Announcement(CommandJoin, "alice")), t += 10);
    log += Stamped(Serve(Peer(7), Announcement(CommandJoin, "bob")), t += 10);
    log += Stamped(Serve(Peer(9), Announcement(CommandJoin, "carol")), t += 10);
    log += Stamped(Serve(Peer(7), Announcement(CommandJoin, "robert")), t += 10);  // the table keeps "bob"
    log += Stamped(Start(StartKind::Restored, 3), t += 10);                         // a restart keeps them all
    log += Stamped(Serve(Peer(7), Announcement(CommandLeave)), t += 10);            // bob leaves at +60
    log += Stamped(Serve(Peer(11), Announcement(CommandLeave)), t += 10);           // not a member: nothing
    LeaveClient(Peer(9));                                                            // carol is forgotten at +80
    log += Stamped(TakeLog(), t += 10);
    log += Stamped(Start(StartKind::Fresh), t += 10);                               // alice goes down at +90
    testing::ResetState();
    log += Stamped(Serve(Peer(7), Announcement(CommandJoin, "bob")), t + 10);      // bob again at +100

    const long long s = 1798160000;
    const std::vector<SeenSession> expected = {
        {"bob", Peer(7), SessionEnd::Left, s + 20, s + 60},
        {"carol", Peer(9), SessionEnd::Forgotten, s + 30, s + 80},
        {"alice", Peer(5), SessionEnd::Down, s + 10, s + 90},
        {"bob", Peer(7), SessionEnd::StillOn, s + 100, s + 100},
    };
    const std::vector<SeenSession> got = Sessions(log);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, expected[i].name) << i;
        EXPECT_EQ(got[i].address, expected[i].address) << i;
        EXPECT_EQ(got[i].end, expected[i].end) << i;
        EXPECT_EQ(got[i].from, expected[i].from) << i;
        EXPECT_EQ(got[i].to, expected[i].to) << i;
    }
}

TEST_F(LogToolTest, MembersWhoseJoinIsOlderThanTheLogShowByWhatTheServerSendsThem) {
    // The log begins after alice and bob joined: an absence change of bob's
    // goes to both, then bob leaves and alice is forgotten by hand.
    (void)AddClient(Peer(5), "alice");
    (void)AddClient(Peer(7), "bob");
    std::string log = Serve(Peer(7), Announcement(CommandAbsence, "bob", "out"));
    log += Serve(Peer(7), Announcement(CommandLeave));
    (void)AddClient(Peer(9), "carol");
    LeaveClient(Peer(5));
    log += TakeLog();
    const std::vector<SeenSession> got = Sessions(log);
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0].address, Peer(7));
    EXPECT_EQ(got[0].end, SessionEnd::Left);
    EXPECT_EQ(got[0].from, -1);
    EXPECT_EQ(got[1].address, Peer(5));
    EXPECT_EQ(got[1].name, "alice");
    EXPECT_EQ(got[1].end, SessionEnd::Forgotten);
    EXPECT_EQ(got[2].address, Peer(9));  // the forget's notice went to carol
    EXPECT_EQ(got[2].end, SessionEnd::StillOn);
}

TEST_F(LogToolTest, AJoinIntoAFullTableAndAStartByHandAtTheEndLeaveNoOneOn) {
    // The log begins after the table filled: the refused joiner is the only
    // member the log shows, and it is none.
    for (unsigned n = 0; n < kTableSize; ++n) {
        ASSERT_GE(AddClient(Address(198, 18, 2, n), "m"), 0);
    }
    (void)TakeLog();
    const std::string refused = Serve(Peer(5), Announcement(CommandJoin, "late"));
    ASSERT_NE(refused.find("** error: capacity over."), std::string::npos) << refused;
    EXPECT_TRUE(Sessions(refused).empty());

    // A log that ends at a start by hand: whoever was on went down with it.
    testing::ResetState();
    std::string log = Serve(Peer(5), Announcement(CommandJoin, "alice"));
    log += Serve(Peer(7), Announcement(CommandJoin, "bob"));
    log += Start(StartKind::ByHand);
    const std::vector<SeenSession> got = Sessions(log);
    ASSERT_EQ(got.size(), 2U);
    for (const SeenSession& s : got) {
        EXPECT_EQ(s.end, SessionEnd::Down) << s.name;
}
}

// Members forgotten by the settings: the log's forget line ends each
// session with its reason, whether its join is in the log or older, and
// whether or not anyone remains to hear its leave.
TEST_F(LogToolTest, SessionsEndAsForgottenUnreachableOrSilent) {
    long long t = 1798160000;
    Forgetting = ForgetSettings{20000, 60000};
    std::string log = Stamped(Start(StartKind::Fresh), t);
    Platform().now = 1000;
    log += Stamped(Serve(Peer(5), Announcement(CommandJoin, "alice")), t += 10);
    log += Stamped(Serve(Peer(7), Announcement(CommandJoin, "bob")), t += 10);
    (void)AddClient(Peer(9), "carol");  // joined before the log began
    NoteHeard(FindClient(Peer(9)), "", 30000);
    NoteUndelivered(FindClient(Peer(7)), 5000);
    EXPECT_EQ(ForgetDueMembers(24000), 0);
    EXPECT_EQ(ForgetDueMembers(25000), 1);  // bob: bouncing for 20 s
    log += Stamped(TakeLog(), t += 10);
    EXPECT_EQ(ForgetDueMembers(61000), 1);  // alice: silent for 60 s
    log += Stamped(TakeLog(), t += 10);
    EXPECT_EQ(ForgetDueMembers(90000), 1);  // carol, with no one left to tell
    const std::string last = TakeLog();
    EXPECT_EQ(last, "** forgotten: 198.18.1.9 (silent)\n");
    log += Stamped(last, t + 10);
    Forgetting = ForgetSettings{};

    const long long s = 1798160000;
    const std::vector<SeenSession> expected = {
        {"bob", Peer(7), SessionEnd::ForgottenUnreachable, s + 20, s + 30},
        {"alice", Peer(5), SessionEnd::ForgottenSilent, s + 10, s + 40},
        {"", Peer(9), SessionEnd::ForgottenSilent, -1, s + 50},
    };
    const std::vector<SeenSession> got = Sessions(log);
    ASSERT_EQ(got.size(), expected.size()) << log;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, expected[i].name) << i;
        EXPECT_EQ(got[i].address, expected[i].address) << i;
        EXPECT_EQ(got[i].end, expected[i].end) << i;
        EXPECT_EQ(got[i].from, expected[i].from) << i;
        EXPECT_EQ(got[i].to, expected[i].to) << i;
    }
}

TEST_F(LogToolTest, TheFiltersPickBlocksByTimeAddressNameAndKind) {
    long long t = 1798160000;
    std::string log = Stamped(Start(StartKind::Fresh), t);
    log += Stamped(Serve(Peer(5), Announcement(CommandJoin, "alice")), t += 60);
    log += Stamped(Serve(Peer(7), Announcement(CommandJoin, "bob")), t += 60);
    log += Stamped(Serve(Peer(9), "junk"), t += 60);
    // 198.18.1.70 holds 198.18.1.7 as its first characters: the notice about
    // it to alice is no block of bob's.
    log += Stamped(Serve(Peer(70), Announcement(CommandJoin, "carl")), t + 60);
    const std::vector<Seen> all = Blocks(log);
    const auto since = [](long long seconds) {
        BlockFilter f;
        f.hasSince = true;
        f.since = seconds * 1'000'000'000LL;
        return f;
    };
    const auto until = [](long long seconds) {
        BlockFilter f;
        f.hasUntil = true;
        f.until = seconds * 1'000'000'000LL;
        return f;
    };
    const auto address = [](Ipv4Address a) {
        BlockFilter f;
        f.hasAddress = true;
        f.address = a;
        return f;
    };
    const auto name = [](const char* n) {
        BlockFilter f;
        f.hasName = true;
        f.name = n;
        return f;
    };
    const auto kinds = [](unsigned k) {
        BlockFilter f;
        f.kinds = k;
        return f;
    };
    const struct {
        const char* name;
        BlockFilter filter;
        std::size_t count;
    } cases[] = {
        {"everything", BlockFilter{}, all.size()},
        {"since the second join", since(t - 60), 9},
        {"until the first join", until(t - 120), 4},
        {"bob's address: his blocks, the notice about him to alice, carl's to him", address(Peer(7)), 4},
        {"the name bob", name("bob"), 3},
        {"a name that is a part of one", name("bo"), 0},
        {"errors", kinds(kErrorsKind), 1},
        {"starts", kinds(kStartsKind), 2},
        {"received", kinds(kReceivedKind), 4},
    };
    for (const auto& c : cases) {
        BlockReader reader;
        struct Count {
            const BlockFilter* filter;
            std::size_t matched = 0;
        } count{&c.filter};
        reader.sink = [](const LogBlock& block, void* context) {
            auto& counted = *static_cast<Count*>(context);
            BlockMeaning meaning;
            bool parsed = false;
            counted.matched += Matches(*counted.filter, block, meaning, parsed) ? 1U : 0U;
        };
        reader.context = &count;
        FeedBytes(reader, log.data(), log.size());
        FinishBlocks(reader);
        EXPECT_EQ(count.matched, c.count) << c.name;
    }
}

TEST_F(LogToolTest, BytesFromTheNetworkAreShownEscapedAndInJsonAsTheirOwnCharacters) {
    const std::string log = Serve(Peer(5), Announcement(CommandJoin, "\x1b]0;pwned\x07", "a\\b\"q"));
    std::vector<Seen> seen = Blocks(log);
    BlockReader reader;
    std::string lines;
    reader.context = &lines;
    reader.sink = [](const LogBlock& block, void* context) {
        BlockMeaning meaning;
        AppendBlockLine(*static_cast<std::string*>(context), block, meaning, false, false);
        AppendBlockLine(*static_cast<std::string*>(context), block, meaning, false, true);
    };
    FeedBytes(reader, log.data(), log.size());
    FinishBlocks(reader);
    EXPECT_NE(lines.find("received from 198.18.1.5: join \\x1b]0;pwned\\x07, note: a\\\\b\"q\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"name\": \"\\u001b]0;pwned\\u0007\", \"note\": \"a\\\\b\\\"q\""), std::string::npos) << lines;
    EXPECT_EQ(lines.find('\x1b'), std::string::npos);
}

// Each block's line as tolvane-log shows it, a welcome's notices marked.
std::string Lines(const std::string& log, bool json) {
    struct Reading {
        WelcomeBlocks welcome;
        std::string lines;
        bool json;
    } reading{{}, {}, json};
    BlockReader reader;
    reader.context = &reading;
    reader.sink = [](const LogBlock& block, void* context) {
        auto& r = *static_cast<Reading*>(context);
        SeeForWelcome(r.welcome, block);
        BlockMeaning meaning;
        ReadMeaning(block, meaning);
        meaning.welcome = IsWelcome(r.welcome, block, meaning);
        AppendBlockLine(r.lines, block, meaning, true, r.json);
    };
    FeedBytes(reader, log.data(), log.size());
    EndSource(reader);
    FinishBlocks(reader);
    return reading.lines;
}

TEST_F(LogToolTest, AWelcomeReadsAsSendsToTheNewcomerAndSessionsAreNotMisledByIt) {
    // The same conversation without the welcome and with it; carol re-joins
    // (no welcome), bob leaves.
    std::string logs[2];
    for (const bool welcome : {false, true}) {
        testing::Reset();
        WelcomeOn = welcome;
        long long t = 1798160000;
        std::string log = Stamped(Start(StartKind::Fresh), t);
        log += Stamped(Serve(Peer(5), Announcement(CommandJoin, "alice", "away")), t += 10);
        log += Stamped(Serve(Peer(7), Announcement(CommandJoin, "bob")), t += 10);
        log += Stamped(Serve(Peer(7), Announcement(CommandAbsence, "bob", "lunch")), t += 10);
        log += Stamped(Serve(Peer(9), Announcement(CommandJoin, "carol")), t += 10);
        log += Stamped(Serve(Peer(9), Announcement(CommandJoin, "caroline")), t += 10);
        log += Stamped(Serve(Peer(7), Announcement(CommandLeave)), t + 10);
        logs[welcome ? 1 : 0] = log;
    }
    const std::string lines = Lines(logs[1], false);
    // bob hears of alice as he joins; carol of both, bob with his latest note.
    for (const char* line : {"sent to 198.18.1.7: welcome: alice from 198.18.1.5 is on, packet 3, note: away\n",
                             "sent to 198.18.1.9: join carol from 198.18.1.9, packet 8\n",
                             "sent to 198.18.1.9: welcome: alice from 198.18.1.5 is on, packet 9, note: away\n",
                             "sent to 198.18.1.9: welcome: bob from 198.18.1.7 is on, packet 10, note: lunch\n",
                             "sent to 198.18.1.9: join caroline from 198.18.1.9, packet 13\n"}) {
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
    }
    std::size_t welcomes = 0;
    for (std::size_t at = 0; (at = lines.find("welcome: ", at)) != std::string::npos; ++at) {
        ++welcomes;
    }
    EXPECT_EQ(welcomes, 3U) << lines;
    EXPECT_EQ(Lines(logs[0], false).find("welcome"), std::string::npos);
    const std::string json = Lines(logs[1], true);
    EXPECT_NE(json.find("\"kind\": \"sent\", \"address\": \"198.18.1.9\", \"says\": \"welcome\", \"command\": 1, "
                        "\"name\": \"bob\", \"note\": \"lunch\", \"to\": \"198.18.1.9\", \"from_address\": \"198.18.1.7\""),
              std::string::npos)
        << json;

    // Who was on when is the same either way.
    const std::vector<SeenSession> plain = Sessions(logs[0]);
    const std::vector<SeenSession> welcomed = Sessions(logs[1]);
    ASSERT_EQ(welcomed.size(), 3U);
    ASSERT_EQ(plain.size(), welcomed.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(welcomed[i].name, plain[i].name) << i;
        EXPECT_EQ(welcomed[i].address, plain[i].address) << i;
        EXPECT_EQ(welcomed[i].end, plain[i].end) << i;
        EXPECT_EQ(welcomed[i].from, plain[i].from) << i;
        EXPECT_EQ(welcomed[i].to, plain[i].to) << i;
    }
    EXPECT_EQ(welcomed[0].name, "bob");
    EXPECT_EQ(welcomed[0].end, SessionEnd::Left);
    EXPECT_EQ(welcomed[2].name, "carol");  // the name the table keeps

    // A log that begins with a welcome, its join cut off: the members it
    // names are on from before the log, and its notices read as joins.
    const std::size_t named = logs[1].find("From: alice\r", logs[1].find("From: carol\r"));
    ASSERT_NE(named, std::string::npos);
    const std::string tail = logs[1].substr(logs[1].rfind('\n', logs[1].rfind(">> send to", named)) + 1);
    const std::string tailLines = Lines(tail, false);
    EXPECT_NE(tailLines.find("sent to 198.18.1.9: join alice from 198.18.1.5, packet 9, note: away\n"),
              std::string::npos)
        << tailLines;
    EXPECT_EQ(tailLines.find("welcome"), std::string::npos) << tailLines;
    const std::vector<SeenSession> fromTheWelcome = Sessions(tail);
    ASSERT_EQ(fromTheWelcome.size(), 3U);
    EXPECT_EQ(fromTheWelcome[0].name, "bob");
    EXPECT_EQ(fromTheWelcome[0].from, -1);
    EXPECT_EQ(fromTheWelcome[0].end, SessionEnd::Left);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(fromTheWelcome[i].from, -1) << i;
        EXPECT_EQ(fromTheWelcome[i].end, SessionEnd::StillOn) << i;
    }
    WelcomeOn = false;
}

// What a person types as a name was shown (--name) reads back to the bytes
// shown: every byte, and \xHH in either case; any other backslash is refused.
TEST(ShownBytesTest, TheShownFormReadsBackToItsBytes) {
    std::string every;
    for (int byte = 0; byte < 256; ++byte) {
        every += static_cast<char>(byte);
    }
    std::string back;
    ASSERT_TRUE(UnshowBytes(ShownBytes(every), back));
    EXPECT_EQ(back, every);
    const struct {
        const char* shown;
        bool read;
        const char* bytes;
    } cases[] = {
        {"alice", true, "alice"},
        {"\\x41\\\\", true, "A\\"},
        {"\\x1B[2J", true, "\x1b[2J"},
        {"a\\xfFz", true, "a\xff" "z"},
        {"", true, ""},
        // A backslash ends the text, or begins neither "\\" nor \xHH.
        {"\\", false, ""},
        {"a\\q", false, ""},
        {"\\x4", false, ""},
        {"\\x4g", false, ""},
        {"\\X41", false, ""},
    };
    for (const auto& c : cases) {
        std::string bytes;
        EXPECT_EQ(UnshowBytes(c.shown, bytes), c.read) << c.shown;
        if (c.read) {
            EXPECT_EQ(bytes, c.bytes) << c.shown;
}
}
}

// What a host that never joined can send, with line feeds, to imitate the
// server's lines in its log; under the service, none of it changes who was
// on when, nor the kind, address or time of any other block.
TEST_F(LogToolTest, AReceivedTextCannotRewriteTheHistoryOfTheServicesLog) {
    const std::string leave =
        ">> send to 198.18.1.7\nTOLVANE/1.0\r\nCommand: 2\r\nTo: 198.18.1.7\r\nFrom: alice\r\n"
        "From-Address: 198.18.1.5\r\nPacket-Id: 3\r\n\r";
    const std::string ignored = "TOLVANE/1.0\r\nCommand: 3\r\n\r\n";
    const struct {
        const char* what;
        std::string text;
        std::string harmless = "x";  // one the server does the same with
    } cases[] = {
        {"a forged leave of alice's", "x\n" + leave},
        {"a forged leave after a datagram the server ignores", ignored + "\n" + leave, ignored},
        {"a forged banner", "x\nTolvane Server 1.0.1  Copyright (c) 2026 the Tolvane developers"},
        {"a forged banner and empty start",
         "x\nTolvane Server 1.0.1  Copyright (c) 2026 the Tolvane developers\n** service start: empty table, nothing kept"},
        {"a forged join of another host's",
         "x\n<< received from 198.18.1.99\nTOLVANE/1.0\r\nCommand: 1\r\nFrom: mallory\r\n\r"},
        {"a forged capacity error after a forged join",
         "x\n<< received from 198.18.1.98\nTOLVANE/1.0\r\nCommand: 1\r\n\r\n\n** error: capacity over."},
        {"a forged stamp and heading", "x\n@4000000000000000deadbeef >> send to 198.18.1.5\n" + leave},
    };
    const long long s = 1798160000;
    const auto log = [](const std::string& text) {
        testing::Reset();
        MarkReceivedText(true);
        long long t = 1798160000;
        std::string out = Stamped(Start(StartKind::Fresh), t);
        out += Stamped(Serve(Peer(5), Announcement(CommandJoin, "alice")), t += 10);
        out += Stamped(Serve(Peer(7), Announcement(CommandJoin, "bob")), t += 10);
        out += Stamped(Serve(Peer(9), Announcement(CommandJoin, "carol")), t += 10);
        out += Stamped(Serve(Peer(66), text + '\0'), t += 10);
        out += Stamped(Serve(Peer(7), Announcement(CommandAbsence, "bob", "lunch")), t + 10);
        return out;
    };
    const std::vector<SeenSession> expected = {
        {"alice", Peer(5), SessionEnd::StillOn, s + 10, s + 50},
        {"bob", Peer(7), SessionEnd::StillOn, s + 20, s + 50},
        {"carol", Peer(9), SessionEnd::StillOn, s + 30, s + 50},
    };
    for (const auto& c : cases) {
        const std::string harmless = log(c.harmless);
        const std::string forged = log(c.text);
        const std::vector<SeenSession> got = Sessions(forged);
        ASSERT_EQ(got.size(), expected.size()) << c.what << "\n" << forged;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, expected[i].name) << c.what << " " << i;
            EXPECT_EQ(got[i].address, expected[i].address) << c.what << " " << i;
            EXPECT_EQ(got[i].end, expected[i].end) << c.what << " " << i;
            EXPECT_EQ(got[i].from, expected[i].from) << c.what << " " << i;
            EXPECT_EQ(got[i].to, expected[i].to) << c.what << " " << i;
        }
        std::uint64_t foreign = 0;
        const std::vector<Seen> blocks = Blocks(forged, 1 << 20, &foreign);
        const std::vector<Seen> plain = Blocks(harmless);
        EXPECT_EQ(foreign, 0U) << c.what;
        ASSERT_EQ(blocks.size(), plain.size()) << c.what;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].kind, plain[i].kind) << c.what << " " << i;
            EXPECT_EQ(blocks[i].address, plain[i].address) << c.what << " " << i;
            EXPECT_EQ(blocks[i].stamp, plain[i].stamp) << c.what << " " << i;
            if (plain[i].text == c.harmless) {
                EXPECT_EQ(blocks[i].text, c.text) << c.what;  // its own block's text, byte for byte
            } else {
                EXPECT_EQ(blocks[i].text, plain[i].text) << c.what << " " << i;
            }
        }
    }
}

// A flood over the rate limit, as the server logs it: the first datagram
// held back whole, then a count a second. The reader shows both, picks them
// by --kind limited, and a join held back opens no session.
TEST_F(LogToolTest, WhatTheRateLimitHeldBackIsReadAsLimitedAndOpensNoSession) {
    SetRateLimit(RateLimit{true, 1, 2});
    const auto serve = [](Ipv4Address source, const std::string& bytes) {
        const std::string text = bytes.substr(0, bytes.find('\0'));
        if (!LimitDatagram(text, source, Platform().now)) {
            LogReceivedDatagram(Datagram{text, source});
            HandleDatagram(text, source);
        }
        return TakeLog();
    };
    long long t = 1798160000;
    std::string log = Stamped(Start(StartKind::ByHand), t);
    log += Stamped(serve(Peer(5), Announcement(CommandJoin, "alice")), t);
    log += Stamped(serve(Peer(7), Announcement(CommandJoin, "flood")), t);
    log += Stamped(serve(Peer(7), Announcement(CommandLeave)), t);
    for (int i = 0; i < 5; ++i) {
        log += Stamped(serve(Peer(7), Announcement(CommandJoin, "flood")), t);  // held back: it left
    }
    Platform().now = 1500;
    log += Stamped(serve(Peer(5), Announcement(CommandAbsence, "alice", "x")), t + 1);
    const std::vector<Seen> blocks = Blocks(log);
    std::vector<Seen> limited;
    for (const Seen& b : blocks) {
        if (b.kind == BlockKind::Limited || b.kind == BlockKind::LimitedCount) {
            limited.push_back(b);
        }
    }
    ASSERT_EQ(limited.size(), 2U) << log;
    EXPECT_EQ(limited[0].kind, BlockKind::Limited);
    EXPECT_EQ(limited[0].address, Peer(7));
    EXPECT_EQ(limited[0].text, Announcement(CommandJoin, "flood").substr(0, Announcement(CommandJoin, "flood").size() - 1));
    EXPECT_EQ(limited[1].kind, BlockKind::LimitedCount);
    EXPECT_EQ(limited[1].address, Peer(7));
    EXPECT_EQ(limited[1].text, "** limited from 198.18.1.7: 4 more not relayed and not logged, the last with command 1");

    std::string shown;
    BlockReader reader;
    reader.sink = [](const LogBlock& block, void* context) {
        BlockFilter filter;
        filter.kinds = kLimitedKind;
        BlockMeaning meaning;
        bool parsed = false;
        if (Matches(filter, block, meaning, parsed)) {
            AppendBlockLine(*static_cast<std::string*>(context), block, meaning, parsed, false);
            AppendBlockLine(*static_cast<std::string*>(context), block, meaning, false, true);
        }
    };
    reader.context = &shown;
    FeedBytes(reader, log.data(), log.size());
    FinishBlocks(reader);
    const std::string at = [&] {
        std::string out;
        AppendLocalTime(out, 1798160000LL * 1'000'000'000LL, true);
        return out;
    }();
    EXPECT_EQ(shown.substr(0, shown.find('\n') + 1), at + "  limited from 198.18.1.7, not relayed: join flood\n") << shown;
    EXPECT_NE(shown.find("  limited from 198.18.1.7: 4 more not relayed and not logged, the last with command 1\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\"kind\": \"limited\", \"address\": \"198.18.1.7\", \"says\": \"join\", \"command\": 1, "
                         "\"name\": \"flood\""),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\"kind\": \"limited-count\", \"address\": \"198.18.1.7\", \"text\": "), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("received"), std::string::npos) << shown;

    // flood joined and left; its joins held back after that are no session.
    const std::vector<SeenSession> got = Sessions(log);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].address, Peer(7));
    EXPECT_EQ(got[0].end, SessionEnd::Left);
    EXPECT_EQ(got[1].address, Peer(5));
    EXPECT_EQ(got[1].end, SessionEnd::StillOn);
}

// However many files a folder holds, their names are taken a batch at a
// time, and read in the order they were written, "current" last.
TEST_F(LogToolTest, AFolderIsReadInOrderABatchOfNamesAtATime) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("tolvane-folder-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::string> expected;
    // Written in an order other than their names'.
    for (const int i : {7, 2, 9, 0, 4, 1, 8, 3, 6, 5}) {
        char name[32];
        (void)std::snprintf(name, sizeof name, "@400000006b2dcd%02x00000000.%c", i, i == 4 ? 'u' : 's');
        std::ofstream(folder / name) << Serve(Peer(5), Announcement(CommandAbsence, "a", "file-" + std::to_string(i)));
    }
    std::ofstream(folder / "current") << Serve(Peer(5), Announcement(CommandAbsence, "a", "current"));
    std::ofstream(folder / "lock") << "";
    expected.reserve(11);
    for (int i = 0; i < 10; ++i) {
        expected.push_back("file-" + std::to_string(i));
    }
    expected.emplace_back("current");

    FolderReading reading;
    reading.folder = folder.string();
    reading.batch = 3;
    std::vector<Seen> seen;
    BlockReader reader;
    reader.sink = Keep;
    reader.context = &seen;
    bool fatal = false;
    EXPECT_EQ(CatchUpFolder(reader, reading, fatal), 0);
    EXPECT_FALSE(fatal);
    EXPECT_EQ(EndFolder(reader, reading), 0);
    FinishBlocks(reader);
    std::vector<std::string> notes;
    for (const Seen& block : seen) {
        const std::size_t at = block.text.find("Absence: ");
        if (at != std::string::npos) {
            notes.push_back(block.text.substr(at + 9, block.text.find('\r', at) - at - 9));
        }
    }
    EXPECT_EQ(notes, expected);
    EXPECT_EQ(reading.count.closed, 10U);
    EXPECT_EQ(reading.count.others, 1U);

    std::vector<ClosedName> newest;
    FolderCount count;
    ClosedFilter last;
    last.newest = true;
    ASSERT_EQ(ScanClosedFiles(folder.string(), last, 4, newest, count), 0);
    ASSERT_EQ(newest.size(), 4U);
    EXPECT_EQ(std::string(newest.front().data(), newest.front().size()), "@400000006b2dcd0600000000.s");
    EXPECT_EQ(std::string(newest.back().data(), newest.back().size()), "@400000006b2dcd0900000000.s");
    fs::remove_all(folder);
}

TEST(TimeSpecTest, TheFormsJournalctlTakes) {
    (void)setenv("TZ", "UTC", 1);
    tzset();
    constexpr std::int64_t kS = 1'000'000'000;
    constexpr std::int64_t kHour = 3600;
    const std::int64_t now = 1798160000 * kS + 500'000'000;  // 2026-12-25 00:53:20.5 UTC
    const std::int64_t midnight = 1798156800 * kS;           // 2026-12-25 00:00:00
    const struct {
        const char* text;
        int status;
        std::int64_t at;
    } cases[] = {
        {"now", 0, now},
        {"today", 0, midnight},
        {"yesterday", 0, midnight - 86400 * kS},
        {"tomorrow", 0, midnight + 86400 * kS},
        {"-1h", 0, now - 3600 * kS},
        {"+30min", 0, now + 1800 * kS},
        {"-1d 12h", 0, now - 129600 * kS},
        {"2 hours ago", 0, now - 7200 * kS},
        {"-90", 0, now - std::int64_t{90} * kS},
        {"2026-12-25", 0, midnight},
        {"2026-12-25 22:00", 0, midnight + 22 * kHour * kS},
        {"2026-12-25T22:00:01.25", 0, midnight + (22 * kHour + 1) * kS + 250'000'000},
        {"2026-12-25 22:00:00 UTC", 0, midnight + 22 * kHour * kS},
        {"22:00", 0, midnight + 22 * kHour * kS},
        {"@1798160000", 0, 1798160000 * kS},
        {"2026-02-30", -1, 0},
        {"2026-13-01", -1, 0},
        {"24:00", -1, 0},
        {"-1 fortnight", -1, 0},
        {"-9999999999h", -1, 0},
        {"-", -1, 0},
        {"", -1, 0},
        {"bob", -1, 0},
        {"@99999999999", -1, 0},
    };
    for (const auto& c : cases) {
        std::int64_t at = 0;
        const char* why = nullptr;
        EXPECT_EQ(ReadTimeSpec(c.text, now, at, why), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(at, c.at) << c.text;
        } else {
            EXPECT_NE(why, nullptr) << c.text;
        }
    }
}

}  // namespace
}  // namespace tolvane
