// The control socket's requests and replies, against the scripted platform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/control_request.h"
#include "control/start_record.h"
#include "net/counters.h"
#include "net/endpoint.h"
#include "protocol/compose_announcement.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "relay/limit_datagram.h"
#include "relay/member_marks.h"
#include "announcement.h"
#include "scripted_platform.h"
#include "version.h"

namespace tolvane {
namespace {

using testing::Announcement;
using testing::Address;
using testing::Platform;

Ipv4Address Peer(unsigned n) { return Address(198, 18, 1, n); }

class ControlRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Reset();
        ServerPort = 2427;
        ThisStart() = StartRecord{};
    }
    static std::string Ask(const std::string& request, bool truncated = false, ControlCaller caller = {0, 1}) {
        static std::vector<char> reply(kControlReplyCapacity);
        const std::size_t length = AnswerControlRequest(request, truncated, caller, reply.data());
        return {reply.data(), length};
    }
    // The forget's reply, and the journal's line it wrote.
    static std::pair<std::string, std::string> Forget(const std::string& address, ControlCaller caller) {
        ::testing::internal::CaptureStderr();
        std::string reply = Ask("forget " + address, false, caller);
        return {reply, ::testing::internal::GetCapturedStderr()};
    }
    static void Hear(Ipv4Address from, const std::string& text) { HandleDatagram(text, from); }
};

TEST_F(ControlRequestTest, StatusCountsExactlyWhatHappened) {
    Platform().now = 0;
    Hear(Peer(1), Announcement(CommandJoin, "alice"));           // join: 1 notice
    Hear(Peer(2), Announcement(CommandJoin, "bob"));             // join: 2 notices
    Hear(Peer(1), Announcement(CommandAbsence, "alice", "out"));  // absence: 2 notices
    Hear(Peer(3), Announcement(CommandAbsence, "carol", "x"));    // not a member
    Hear(Peer(3), Announcement(CommandLeave));                    // not a member
    Hear(Peer(3), "garbage");                                     // no tag
    Hear(Peer(3), "TOLVANE/1.0\r\nCommand: 9\r\n\r\n");           // no command it knows
    Hear(Peer(3), "TOLVANE/1.0\r\nFrom: x\r\n\r\n");              // no command at all
    Hear(Peer(3), "TOLVANE/1.0\r\nCommand: 1\r\nTo: a\r\nFrom-Address: b\r\nPacket-Id: 1\r\n\r\n");
    Platform().failingDestinations.insert(Peer(2));
    Hear(Peer(2), Announcement(CommandLeave));                    // leave: 1 notice, to alice
    const std::string status = Ask("status\n");
    EXPECT_EQ(status.rfind(std::string("ok\nprotocol_version ") + kVersion + "\npackage_version " + kPackageVersion +
                               "\nport 2427\n",
                           0),
              0U)
        << status;
    for (const char* line : {"\nport 2427\n", "\nstart_time ", "\nmembers 1\n", "\ndatagrams_received 0\n",
                             "\ninvalid_datagrams 1\n", "\nannouncements_join 2\n", "\nannouncements_leave 1\n",
                             "\nannouncements_absence 1\n", "\nrejected_capacity 0\n", "\nrejected_not_member 2\n",
                             "\nrejected_server_notice 1\n", "\nrejected_no_command 2\n", "\nnotices_sent 6\n",
                             "\nsend_errors 0\n", "\nreceive_drops 0\n", "\ncontrol_replies_dropped 0\n"}) {
        EXPECT_NE(status.find(line), std::string::npos) << line << " in\n" << status;
    }
}

TEST_F(ControlRequestTest, AFullTableAndAFailedSendAreCounted) {
    for (unsigned n = 1; n <= static_cast<unsigned>(kClientSlots); ++n) {
        ASSERT_GE(AddClient(Address(198, 18, 1 + n / 200, n % 200), "m"), 0);
    }
    Platform().failingDestinations.insert(Address(198, 18, 1, 1));
    Hear(Address(198, 18, 9, 9), Announcement(CommandJoin, "late"));
    Hear(Address(198, 18, 1, 2), Announcement(CommandAbsence, "m", "n"));
    const std::string status = Ask("status");
    EXPECT_NE(status.find("\nrejected_capacity 1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nsend_errors 1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nnotices_sent 254\n"), std::string::npos) << status;
}

TEST_F(ControlRequestTest, MembersInSlotOrderWithEveryByteAndTheirLastWord) {
    Platform().now = 1000;
    Hear(Peer(7), Announcement(CommandJoin, "a\x1b]0;X\x07", "away"));
    Platform().now = 2000;
    Hear(Peer(3), Announcement(CommandJoin, "b\x7f\xff"));
    Platform().now = 4500;
    Hear(Peer(7), Announcement(CommandAbsence, "a", "lunch"));
    Platform().now = 10000;
    EXPECT_EQ(Ask("members"), "ok\n"
                              "member 0 198.18.1.7 5500 611b5d303b5807 6c756e6368 0 - 0 0 0 0\n"
                              "member 1 198.18.1.3 8000 627fff - 0 - 0 0 0 0\n");
}

// A member whose notices bounced: how many since it was last heard from,
// and how long ago the first and the last did; status counts it.
TEST_F(ControlRequestTest, MembersCarryTheirBounces) {
    Platform().now = 1000;
    Hear(Peer(7), Announcement(CommandJoin, "a"));
    Hear(Peer(3), Announcement(CommandJoin, "b"));
    NoteUndelivered(FindClient(Peer(3)), 2000);
    NoteUndelivered(FindClient(Peer(3)), 6500);
    Platform().now = 10000;
    EXPECT_EQ(Ask("members"), "ok\n"
                              "member 0 198.18.1.7 9000 61 - 0 - 0 0 0 0\n"
                              "member 1 198.18.1.3 9000 62 - 0 - 2 8000 3500 0\n");
    EXPECT_NE(Ask("status").find("\nmembers 2\nmembers_unreachable 1\n"), std::string::npos);
}

TEST_F(ControlRequestTest, ForgetRelaysTheLeaveToThoseWhoRemain) {
    Hear(Peer(1), Announcement(CommandJoin, "alice"));
    Hear(Peer(2), Announcement(CommandJoin, "bob"));
    Hear(Peer(3), Announcement(CommandJoin, "carol"));
    Platform().sent.clear();
    EXPECT_EQ(Ask("forget 198.18.1.2\n"), "ok\nforgot 198.18.1.2 626f62\n");
    ASSERT_EQ(Platform().sent.size(), 2U);
    EXPECT_EQ(Platform().sent[0].address, Peer(1));
    EXPECT_EQ(Platform().sent[1].address, Peer(3));
    EXPECT_NE(Platform().sent[0].bytes.find("Command: 2\r\n"), std::string::npos);
    EXPECT_NE(Platform().sent[0].bytes.find("From: bob\r\nFrom-Address: 198.18.1.2\r\n"), std::string::npos);
    EXPECT_EQ(FindClient(Peer(2)), -1);
    // A forget is no announcement: the counters are the datagrams'.
    EXPECT_NE(Ask("status").find("\nannouncements_leave 0\n"), std::string::npos);
}

TEST_F(ControlRequestTest, EveryBadRequestGetsAnErrorAndChangesNothing) {
    Hear(Peer(1), Announcement(CommandJoin, "alice"));
    Platform().sent.clear();
    const struct {
        std::string request;
        bool truncated;
        const char* reply;
    } cases[] = {
        {"", false, "error unknown request"},
        {"\n", false, "error unknown request"},
        {"stats", false, "error unknown request"},
        {"STATUS", false, "error unknown request"},
        {"status now", false, "error unknown request"},
        {"members\n\n", false, "error unknown request"},
        {"forget", false, "error unknown request"},
        {"forget ", false, "error not an IPv4 address"},
        {"forget 198.18.1.9", false, "error not a member: 198.18.1.9\n"},
        {"forget 198.18.1.1x", false, "error not an IPv4 address"},
        {"forget 198.18.1", false, "error not an IPv4 address"},
        {"forget 198.18.1.256", false, "error not an IPv4 address"},
        {"forget 198.18.1.0001", false, "error not an IPv4 address"},
        {"forget 010.0.0.1", false, "error not an IPv4 address"},
        {"forget 198.18.1.00", false, "error not an IPv4 address"},
        {"forget .18.1.5", false, "error not an IPv4 address"},
        {"forget 198..1.5", false, "error not an IPv4 address"},
        {"forget 198.18.1.", false, "error not an IPv4 address"},
        {"forget  198.18.1.1", false, "error not an IPv4 address"},
        {std::string("status\0", 7), false, "error unknown request"},
        {"\xff\xfe garbage \x1b[2J", false, "error unknown request"},
        {std::string(kMaxControlRequest + 1, 's'), false, "error request too long\n"},
        {"status", true, "error request too long\n"},
    };
    for (const auto& c : cases) {
        const std::string reply = Ask(c.request, c.truncated);
        EXPECT_EQ(reply.rfind(c.reply, 0), 0U) << c.request << " -> " << reply;
    }
    EXPECT_TRUE(Platform().sent.empty());
    EXPECT_EQ(FindClient(Peer(1)), 0);
}

// Each counter under its own name: a value that lands under another's name
// (receive drops shown as send errors, say) fails here.
TEST_F(ControlRequestTest, EveryFieldOfStatusInItsPlaceWithItsOwnValue) {
    ServerCounters& c = Counters;
    std::uint64_t ServerCounters::*const fields[] = {
        &ServerCounters::datagramsReceived, &ServerCounters::invalidDatagrams,   &ServerCounters::joins,
        &ServerCounters::leaves,            &ServerCounters::absences,           &ServerCounters::rejectedCapacity,
        &ServerCounters::rejectedNotMember, &ServerCounters::rejectedServerNotice, &ServerCounters::rejectedNoCommand,
        &ServerCounters::noticesSent,       &ServerCounters::sendErrors,         &ServerCounters::receiveDrops,
        &ServerCounters::controlRepliesDropped, &ServerCounters::announcementsLimited,
        &ServerCounters::datagramsNotAllowed, &ServerCounters::bounces, &ServerCounters::sendsRetried,
        &ServerCounters::noticesPassedOver, &ServerCounters::forgottenUnreachable, &ServerCounters::forgottenSilent};
    std::uint64_t value = 1001;
    for (auto field : fields) {
        c.*field = value++;
    }
    ASSERT_GE(AddClient(Peer(4), "d"), 0);
    ThisStart().startedAt = 1800000000 - 3723;  // the scripted wall clock less 1 h 2 min 3 s
    EXPECT_EQ(Ask("status"), std::string("ok\nprotocol_version ") + kVersion + "\npackage_version " +
                                 kPackageVersion +
                                 "\nport 2427\nstart_time 1799996277\nup_seconds 3723\nstart by_hand\n"
                                 "restored_members 0\nrestored_packet_id 0\nstart_why -\nmembers 1\n"
                                 "members_unreachable 0\n"
                                 "datagrams_received 1001\ninvalid_datagrams 1002\nannouncements_join 1003\n"
                                 "announcements_leave 1004\nannouncements_absence 1005\nrejected_capacity 1006\n"
                                 "rejected_not_member 1007\nrejected_server_notice 1008\nrejected_no_command 1009\n"
                                 "notices_sent 1010\nsend_errors 1011\nreceive_drops 1012\n"
                                 "control_replies_dropped 1013\nannouncements_limited 1014\n"
                                 "datagrams_not_allowed 1015\nbounces 1016\nsends_retried 1017\n"
                                 "notices_passed_over 1018\nforgotten_unreachable 1019\nforgotten_silent 1020\n"
                                 "rate_limit_per_second 0\nrate_limit_burst 0\n");
}

TEST_F(ControlRequestTest, StatusSaysWhatThisStartTookOverOrWhyNothing) {
    const struct {
        StartKind kind;
        int members;
        std::uint16_t packetId;
        const char* why;
        const char* lines;
    } cases[] = {
        {StartKind::Restored, 2, 4711, "",
         "\nstart restored\nrestored_members 2\nrestored_packet_id 4711\nstart_why -\n"},
        {StartKind::Restored, 0, 0, "", "\nstart restored\nrestored_members 0\nrestored_packet_id 0\nstart_why -\n"},
        // Only a restore took anything over, whatever else the record holds.
        {StartKind::Fresh, 3, 9, "", "\nstart fresh\nrestored_members 0\nrestored_packet_id 0\nstart_why -\n"},
        {StartKind::Refused, 0, 0, "bad seal\x01",
         "\nstart refused\nrestored_members 0\nrestored_packet_id 0\nstart_why 626164207365616c01\n"},
        {StartKind::ByHand, 0, 0, "", "\nstart by_hand\nrestored_members 0\nrestored_packet_id 0\nstart_why -\n"},
    };
    for (const auto& c : cases) {
        StartRecord& start = ThisStart();
        start = StartRecord{};
        start.kind = c.kind;
        start.members = c.members;
        start.packetId = c.packetId;
        std::strncpy(start.why.data(), c.why, start.why.size() - 1);
        const std::string status = Ask("status");
        EXPECT_NE(status.find(c.lines), std::string::npos) << c.lines << " in\n" << status;
    }
    // A reason that fills its field to the last byte, with no NUL, ends there.
    ThisStart().kind = StartKind::Refused;
    ThisStart().why.fill('w');
    EXPECT_NE(Ask("status").find("\nstart_why " + std::string(2 * ThisStart().why.size(), '7') + "\n"),
              std::string::npos);
}

// The edges of an address and of the table: the last address of a /24, the
// member in slot 0, the last slot.
TEST_F(ControlRequestTest, ForgetFindsEveryMemberWhereverItSits) {
    const struct {
        Ipv4Address address;
        const char* text;
    } members[] = {
        {Address(198, 18, 1, 255), "198.18.1.255"},
        {Address(198, 18, 1, 0), "198.18.1.0"},
        {Address(255, 255, 255, 255), "255.255.255.255"},
        {Address(0, 0, 0, 0), "0.0.0.0"},
    };
    for (const auto& m : members) {
        testing::Reset();
        ASSERT_EQ(AddClient(m.address, "zero"), 0);  // slot 0
        ASSERT_EQ(AddClient(Peer(9), "nine"), 1);
        const auto [reply, journal] = Forget(m.text, {0, 1});
        EXPECT_EQ(reply, std::string("ok\nforgot ") + m.text + " 7a65726f\n");
        EXPECT_EQ(FindClient(m.address), -1) << m.text;
        EXPECT_EQ(FindClient(Peer(9)), 1) << m.text;
    }
    testing::Reset();
    for (unsigned n = 1; n <= static_cast<unsigned>(kClientSlots); ++n) {
        ASSERT_GE(AddClient(Address(198, 18, 1 + n / 200, n % 200), "m"), 0);
    }
    EXPECT_EQ(Forget("198.18.2.55", {0, 1}).first, "ok\nforgot 198.18.2.55 6d\n");
    EXPECT_EQ(CountClients(), kClientSlots - 1);
}

// The journal names the user as the kernel's credentials give them, and
// the name escaped as any bytes from the network are. (The Windows build has
// no user database to name them from, nor a control socket to ask it.)
TEST_F(ControlRequestTest, ForgetsAuditLineNamesTheRequesterTruthfully) {
#ifdef _WIN32
    const std::string root = "a user without a name (uid 0)";
    const std::string nobody = "a user without a name (uid 65534)";
#else
    const std::string root = "root (uid 0)";
    const std::string nobody = "nobody (uid 65534)";
#endif
    const struct {
        ControlCaller caller;
        std::string requester;
    } cases[] = {
        {{0, 4242}, root},
        {{65534, 77}, nobody},
        {{3999999999LL, 77}, "a user without a name (uid 3999999999)"},
        // Queued before the socket asked for credentials: the kernel gives
        // the overflow uid and no pid, and that is nobody's request.
        {{65534, 0}, "unknown (no credentials)"},
        {{0, 0}, "unknown (no credentials)"},
        {{-1, 0}, "unknown (no credentials)"},
        {{-1, 5}, "unknown (no credentials)"},
    };
    for (const auto& c : cases) {
        testing::Reset();
        Hear(Peer(2), Announcement(CommandJoin, "b\x1b[2J\\o"));
        const auto [reply, journal] = Forget("198.18.1.2", c.caller);
        EXPECT_EQ(reply, "ok\nforgot 198.18.1.2 621b5b324a5c6f\n");
        EXPECT_EQ(journal, "forgot 198.18.1.2 (name b\\x1b[2J\\\\o) at the request of " + c.requester + "\n");
    }
    // The longest name a slot keeps, every byte of it shown as four.
    testing::Reset();
    ASSERT_EQ(AddClient(Peer(3), std::string(63, '\x1b')), 0);
    std::string shown;
    for (int i = 0; i < 63; ++i) {
        shown += "\\x1b";
    }
    EXPECT_EQ(Forget("198.18.1.3", {0, 9}).second,
              "forgot 198.18.1.3 (name " + shown + ") at the request of " + root + "\n");
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A new limit takes effect for every source at once, names who set it in the
// journal, and the members show what their buckets held back.
TEST_F(ControlRequestTest, ARateLimitRequestSetsTheLimitAndMembersShowWhatWasHeldBack) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Ask("rate-limit 1/s,2\n"), "ok\nrate_limit 1/s,2\n");
    const std::string journal = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(journal.find("rate limit now 1/s,2, at the request of "), std::string::npos) << journal;
    Platform().now = 1000;
    for (int i = 0; i < 5; ++i) {
        if (!LimitDatagram(Announcement(CommandJoin, "a"), Peer(1), Platform().now)) {
            HandleDatagram(Announcement(CommandJoin, "a"), Peer(1));
        }
    }
    (void)LimitDatagram(Announcement(CommandJoin, "b"), Peer(2), Platform().now);
    HandleDatagram(Announcement(CommandJoin, "b"), Peer(2));
    Platform().now = 3500;
    EXPECT_EQ(Ask("members"), "ok\nmember 0 198.18.1.1 2500 61 - 3 2500 0 0 0 0\nmember 1 198.18.1.2 2500 62 - 0 - 0 0 0 0\n");
    const std::string status = Ask("status");
    EXPECT_NE(status.find("\nannouncements_limited 3\ndatagrams_not_allowed 0\nbounces 0\nsends_retried 0\nnotices_passed_over 0\nforgotten_unreachable 0\nforgotten_silent 0\nrate_limit_per_second 1\nrate_limit_burst 2\n"),
              std::string::npos)
        << status;
    for (const char* bad : {"rate-limit", "rate-limit ", "rate-limit 0/s", "rate-limit on off", "rate-limit ON"}) {
        EXPECT_EQ(Ask(bad).rfind("error ", 0), 0U) << bad;
    }
    EXPECT_EQ(Ask("rate-limit off"), "ok\nrate_limit off\n");
    EXPECT_NE(Ask("status").find("\nrate_limit_per_second 0\nrate_limit_burst 0\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
