// Members whose notices do not arrive: bounces marked and cleared, a send
// that a bounce failed sent again, and members whose host is gone passed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/counters.h"
#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "protocol/compose_announcement.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "relay/member_marks.h"
#include "relay/time_span.h"
#include "announcement.h"
#include "scripted_platform.h"

namespace tolvane {
namespace {

using testing::Announcement;
using testing::Address;
using testing::Platform;
using testing::TakeLog;

Ipv4Address Peer(unsigned n) { return Address(198, 18, 1, n); }

class UnreachableTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Reset();
        ServerPort = 2427;
        for (unsigned n = 1; n <= 4; ++n) {
            HandleDatagram(Announcement(CommandJoin, "m" + std::to_string(n)), Peer(n));
        }
        Platform().sent.clear();
        TakeLog();
    }

    static const ClientSlot& MarksOf(unsigned n) { return ClientTable[static_cast<std::size_t>(FindClient(Peer(n)))]; }

    static std::vector<Ipv4Address> Recipients() {
        std::vector<Ipv4Address> out;
        for (const auto& sent : Platform().sent) {
            out.push_back(sent.address);
        }
        return out;
    }
};

// Peer 2's port is closed: each notice to it comes back, and the kernel
// then fails the next send, whose notice did not go out. Every present
// member still gets each notice once, with the Packet-Id it would have had,
// logged once; the log is what a server that reads no bounces writes.
TEST_F(UnreachableTest, ABounceLosesNoNoticeAndChangesNothingSent) {
    Platform().closedPorts = {Peer(2)};
    Platform().now = 5000;
    const std::uint16_t first = PacketIdCounter;
    HandleDatagram(Announcement(CommandAbsence, "m1", "away"), Peer(1));
    EXPECT_EQ(Recipients(), (std::vector<Ipv4Address>{Peer(1), Peer(2), Peer(3), Peer(4)}));
    for (std::size_t i = 0; i < Platform().sent.size(); ++i) {
        EXPECT_NE(Platform().sent[i].bytes.find("Packet-Id: " + std::to_string(first + i) + "\r\n"), std::string::npos);
    }
    const std::string log = TakeLog();
    EXPECT_EQ(log.find(">> send to 198.18.1.3\n"), log.rfind(">> send to 198.18.1.3\n"));
    EXPECT_EQ(Counters.bounces, 1U);
    EXPECT_EQ(Counters.sendsRetried, 1U);
    EXPECT_EQ(Counters.sendErrors, 0U);
    EXPECT_EQ(PacketIdCounter, static_cast<std::uint16_t>(first + 4));

    Platform().now = 7000;
    HandleDatagram(Announcement(CommandAbsence, "m1", "back"), Peer(1));
    EXPECT_EQ(MarksOf(2).bounces, 2U);
    EXPECT_EQ(MarksOf(2).firstBounceAt, 5000);
    EXPECT_EQ(MarksOf(2).lastBounceAt, 7000);
    EXPECT_EQ(MarksOf(1).bounces, 0U);
    EXPECT_EQ(CountUnreachable(), 1);
}

// Anything heard from a member clears its marks: an announcement, and
// even a datagram without the protocol's tag.
TEST_F(UnreachableTest, AnythingHeardClearsTheMarks) {
    const std::vector<std::string> heard = {Announcement(CommandAbsence, "m2", "x"), Announcement(CommandJoin, "m2"),
                                            "not ours", Announcement(CommandLeave) + "junk"};
    for (const std::string& text : heard) {
        NoteUndelivered(FindClient(Peer(2)), 100);
        ASSERT_TRUE(Unreachable(FindClient(Peer(2))));
        HandleDatagram(text, Peer(2));
        if (FindClient(Peer(2)) < 0) {
            HandleDatagram(Announcement(CommandJoin, "m2"), Peer(2));
        }
        EXPECT_EQ(MarksOf(2).bounces, 0U) << text;
        EXPECT_EQ(CountUnreachable(), 0) << text;
    }
}

// A bounce that names no member is counted, and marks no one.
TEST_F(UnreachableTest, ABounceFromANonMemberMarksNoOne) {
    Platform().bounces = {Address(198, 18, 9, 9)};
    HandleDatagram(Announcement(CommandAbsence, "m1", "x"), Peer(1));
    EXPECT_EQ(Counters.bounces, 1U);
    EXPECT_EQ(CountUnreachable(), 0);
    EXPECT_EQ(Platform().sent.size(), 4U);
}

// A send that fails for its own reason (no bounce queued) is passed over as
// before, and not tried again.
TEST_F(UnreachableTest, AFailureWithoutBounceIsNotRetried) {
    Platform().failingDestinations = {Peer(3)};
    HandleDatagram(Announcement(CommandAbsence, "m1", "x"), Peer(1));
    EXPECT_EQ(Recipients(), (std::vector<Ipv4Address>{Peer(1), Peer(2), Peer(4)}));
    EXPECT_EQ(Counters.sendErrors, 1U);
    EXPECT_EQ(Counters.sendsRetried, 0U);
}

// What the kernel says of each member's address resolution decides whom the
// relay passes over: a failed one at once; a member once passed over, until
// it resolves again or is heard from, but for one probing notice every 10 s.
TEST_F(UnreachableTest, MembersWhoseResolutionFailedArePassedOver) {
    struct Step {
        std::int64_t now;
        NeighbourKind peer3;
        std::vector<Ipv4Address> recipients;
    };
    const std::vector<Ipv4Address> all = {Peer(1), Peer(2), Peer(3), Peer(4)};
    const std::vector<Ipv4Address> without3 = {Peer(1), Peer(2), Peer(4)};
    const std::vector<Step> steps = {
        {1000, NeighbourKind::Resolving, all},     // not yet marked: a present host resolving
        {2000, NeighbourKind::Failed, without3},   // failed: passed over, marked
        {3000, NeighbourKind::Unknown, without3},  // the entry dropped: still passed over
        {3500, NeighbourKind::Resolving, without3},
        {12000, NeighbourKind::Unknown, all},      // 10 s on: one notice to see
        {12500, NeighbourKind::Resolving, without3},
        {13000, NeighbourKind::Resolved, all},     // it answered: back
        {14000, NeighbourKind::Unknown, all},
        // A failure the kernel keeps listing (it drops a failed entry only
        // after a while): one notice every 10 s all the same, which makes
        // the kernel ask again, so that a host whose answer was lost once
        // is not passed over for as long as the entry stays.
        {15000, NeighbourKind::Failed, without3},
        {20000, NeighbourKind::Failed, without3},
        {25000, NeighbourKind::Failed, all},
        {25500, NeighbourKind::Failed, without3},
        {26000, NeighbourKind::Resolved, all},
    };
    Platform().neighboursReadable = true;
    for (const Step& step : steps) {
        Platform().now = step.now;
        Platform().neighbours = {{Peer(3), step.peer3}};
        Platform().sent.clear();
        HandleDatagram(Announcement(CommandAbsence, "m1", "x"), Peer(1));
        EXPECT_EQ(Recipients(), step.recipients) << "at " << step.now;
    }
    EXPECT_EQ(Counters.noticesPassedOver, 7U);
    // Each passed-over notice took its Packet-Id, as a failed send does: the
    // four joins took 1 + 2 + 3 + 4, the thirteen changes 4 each.
    EXPECT_EQ(PacketIdCounter, 10U + 13U * 4U);
}

// A host that joins from an address whose resolution the kernel still
// lists as failed (the address was a gone host's, or this host was away) is
// there: it is sent to, which makes the kernel ask again, for a while after
// each time it is heard from; only a failure that outlasts that passes it over.
TEST_F(UnreachableTest, AMemberJustHeardFromIsSentToWhateverAnOldFailureSays) {
    Platform().neighboursReadable = true;
    Platform().neighbours = {{Peer(5), NeighbourKind::Failed}};
    Platform().now = 50000;
    Platform().sent.clear();
    HandleDatagram(Announcement(CommandJoin, "back"), Peer(5));
    const std::vector<Ipv4Address> withBack = {Peer(1), Peer(2), Peer(3), Peer(4), Peer(5)};
    EXPECT_EQ(Recipients(), withBack) << "its own join";
    Platform().now = 51000;
    Platform().sent.clear();
    HandleDatagram(Announcement(CommandAbsence, "m1", "x"), Peer(1));
    EXPECT_EQ(Recipients(), withBack) << "a second on";
    Platform().now = 50000 + kTrustHeardMilliseconds + 100;
    Platform().sent.clear();
    HandleDatagram(Announcement(CommandAbsence, "m1", "y"), Peer(1));
    const std::vector<Ipv4Address> without5 = {Peer(1), Peer(2), Peer(3), Peer(4)};
    EXPECT_EQ(Recipients(), without5) << "still failed, long after it was heard";
}

// While the send buffer fills (notices waiting for address resolution), a
// member whose resolution is under way is passed over too, and the table is
// read at once; with the buffer clear it is sent to as before.
TEST_F(UnreachableTest, UnderPressureAResolvingMemberIsPassedOverToo) {
    Platform().neighboursReadable = true;
    Platform().neighbours = {{Peer(3), NeighbourKind::Resolving}};
    Platform().now = 1000;
    HandleDatagram(Announcement(CommandAbsence, "m1", "x"), Peer(1));
    EXPECT_EQ(Recipients(), (std::vector<Ipv4Address>{Peer(1), Peer(2), Peer(3), Peer(4)}));
    const int reads = Platform().neighbourReads;
    Platform().sendQueueBytes = 40000;
    Platform().now = 1010;  // within the interval: read again all the same
    Platform().sent.clear();
    HandleDatagram(Announcement(CommandAbsence, "m1", "y"), Peer(1));
    EXPECT_EQ(Platform().neighbourReads, reads + 1);
    EXPECT_EQ(Recipients(), (std::vector<Ipv4Address>{Peer(1), Peer(2), Peer(4)}));
    // It resolves: back at once, pressure or not.
    Platform().neighbours = {{Peer(3), NeighbourKind::Resolved}};
    Platform().now = 1020;
    Platform().sent.clear();
    HandleDatagram(Announcement(CommandAbsence, "m1", "z"), Peer(1));
    EXPECT_EQ(Recipients(), (std::vector<Ipv4Address>{Peer(1), Peer(2), Peer(3), Peer(4)}));
}

// A member passed over is heard from: it gets the next notice.
TEST_F(UnreachableTest, APassedOverMemberHeardFromIsSentTo) {
    Platform().neighboursReadable = true;
    Platform().neighbours = {{Peer(3), NeighbourKind::Failed}};
    Platform().now = 1000;
    HandleDatagram(Announcement(CommandAbsence, "m1", "x"), Peer(1));
    EXPECT_EQ(MarksOf(3).bounces, 1U);
    Platform().neighbours = {{Peer(3), NeighbourKind::Unknown}};
    Platform().now = 1200;
    Platform().sent.clear();
    HandleDatagram(Announcement(CommandAbsence, "m3", "here"), Peer(3));
    EXPECT_EQ(Recipients(), (std::vector<Ipv4Address>{Peer(1), Peer(2), Peer(3), Peer(4)}));
    EXPECT_EQ(MarksOf(3).bounces, 0U);
}

// The neighbour table is read at most once per 100 ms.
TEST_F(UnreachableTest, TheNeighbourTableIsReadAtMostEvery100Ms) {
    Platform().neighboursReadable = true;
    Platform().neighbourReads = 0;
    for (std::int64_t now = 0; now < 1000; now += 10) {
        Platform().now = 100000 + now;
        HandleDatagram(Announcement(CommandAbsence, "m1", "x"), Peer(1));
    }
    EXPECT_EQ(Platform().neighbourReads, 10);
}

// systemd's time spans, as the forget settings take them.
TEST(TimeSpanTest, SystemdFormsAndNothingElse) {
    struct Case {
        const char* text;
        std::int64_t milliseconds;  // -1: refused
    };
    const Case cases[] = {
        {"20s", 20000},          {"10min", 600000},         {"7d", 604800000},        {"1h 30min", 5400000},
        {"1h30min", 5400000},    {" 2 weeks ", 1209600000}, {"90", 90000},            {"500ms", 500},
        {"1y", 31557600000},     {"1M", 2629800000},        {"3 hours 5 sec", 10805000},
        {"", -1},                {" ", -1},                 {"s", -1},                {"1.5h", -1},
        {"-10s", -1},            {"10 parsecs", -1},        {"10S", -1},              {"10s,", -1},
        {"101y", -1},            {"99999999999999999999s", -1}, {"100y 1s", -1},
    };
    for (const Case& c : cases) {
        std::int64_t got = -1;
        const char* why = nullptr;
        const int result = ReadTimeSpan(c.text, got, why);
        EXPECT_EQ(result == 0 ? got : -1, c.milliseconds) << c.text;
        if (result != 0) {
            EXPECT_NE(why, nullptr) << c.text;
        }
    }
}

}  // namespace
}  // namespace tolvane
