// The per-source rate limit: its setting, its buckets, what a datagram over
// it costs the log, and the journal's line, against the scripted platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "net/counters.h"
#include "net/endpoint.h"
#include "protocol/compose_announcement.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "relay/limit_datagram.h"
#include "relay/rate_limit_setting.h"
#include "relay/source_buckets.h"
#include "announcement.h"
#include "scripted_platform.h"

namespace tolvane {
namespace {

using testing::Announcement;
using testing::Address;
using testing::Platform;
using testing::TakeLog;

Ipv4Address Peer(unsigned n) { return Address(198, 18, 1, n); }

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class RateLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Reset();
        ServerPort = 2427;
        SeedSourceBuckets(12345);
    }
    void TearDown() override { testing::Reset(); }
    static void Limit(const char* setting) {
        RateLimit limit;
        ASSERT_EQ(ReadRateLimit(setting, limit), 0) << setting;
        SetRateLimit(limit);
    }
    // One pass of the server's loop, after the receive: true when carried out.
    static bool Serve(Ipv4Address from, const std::string& text) {
        if (LimitDatagram(text, from, Platform().now)) {
            return false;
        }
        LogReceivedDatagram(Datagram{text, from});
        HandleDatagram(text, from);
        return true;
    }
};

TEST(RateLimitSettingTest, EveryFormAndEveryValueItRefuses) {
    const struct {
        const char* text;
        int result;
        RateLimit limit;
    } cases[] = {
        {"off", 0, {false, 0, 0}},
        {"on", 0, kDefaultRateLimit},
        {"10/s,300", 0, {true, 10, 300}},
        {"1/s,1", 0, {true, 1, 1}},
        {"100000/s,100000", 0, {true, 100000, 100000}},
        {"0050/s,007", 0, {true, 50, 7}},
        {"30/s", 0, {true, 30, 40}},         // the default burst
        {"1000/s", 0, {true, 1000, 1000}},   // or a second's worth when larger
        {"0/s", -1, {}},
        {"10/s,0", -1, {}},
        {"100001/s", -1, {}},
        {"10/s,100001", -1, {}},
        {"99999999999999999999/s", -1, {}},
        {"", -1, {}},
        {"ON", -1, {}},
        {"on ", -1, {}},
        {"10", -1, {}},
        {"10/m", -1, {}},
        {"10/s,", -1, {}},
        {"10/s;3", -1, {}},
        {"+10/s", -1, {}},
        {"-1/s", -1, {}},
        {"10/s,3x", -1, {}},
        {"/s,3", -1, {}},
        {"1 0/s", -1, {}},
    };
    for (const auto& c : cases) {
        RateLimit limit{true, 7, 7};
        EXPECT_EQ(ReadRateLimit(c.text, limit), c.result) << c.text;
        const RateLimit expected = c.result == 0 ? c.limit : RateLimit{true, 7, 7};
        EXPECT_EQ(limit.on, expected.on) << c.text;
        EXPECT_EQ(limit.perSecond, expected.perSecond) << c.text;
        EXPECT_EQ(limit.burst, expected.burst) << c.text;
        if (c.result == 0) {
            char text[32];
            TextWriter out{text, sizeof text};
            AppendRateLimit(out, limit);
            RateLimit again;
            EXPECT_EQ(ReadRateLimit(out.View(), again), 0) << out.View();
            EXPECT_EQ(again.perSecond, limit.perSecond);
            EXPECT_EQ(again.burst, limit.burst);
        }
    }
}

TEST_F(RateLimitTest, TheBurstGoesThroughThenTheRateAndTheRestIsHeldBack) {
    Limit("10/s,5");
    Platform().now = 1000;
    int carried = 0;
    for (int i = 0; i < 20; ++i) {
        carried += Serve(Peer(1), Announcement(CommandAbsence, "a", "x")) ? 1 : 0;
    }
    EXPECT_EQ(carried, 5);
    EXPECT_EQ(Counters.announcementsLimited, 15U);
    // A tenth of a second makes one token; a partial one makes none.
    Platform().now += 99;
    EXPECT_FALSE(Serve(Peer(1), Announcement(CommandAbsence)));
    Platform().now += 1;
    EXPECT_TRUE(Serve(Peer(1), Announcement(CommandAbsence)));
    EXPECT_FALSE(Serve(Peer(1), Announcement(CommandAbsence)));
    // Another source has a bucket of its own.
    EXPECT_TRUE(Serve(Peer(2), Announcement(CommandAbsence)));
    // A long quiet fills the bucket to its burst, and no further.
    Platform().now += std::int64_t{3600} * 1000;
    EXPECT_EQ(TakeTokens(Peer(1), 100, Platform().now), 5);
    EXPECT_EQ(FindBucket(Peer(1))->limited, 17U);
}

TEST_F(RateLimitTest, WithTheLimitOffNothingIsHeldBackAndNoBucketIsMade) {
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(Serve(Peer(1), Announcement(CommandAbsence)));
    }
    EXPECT_EQ(FindBucket(Peer(1)), nullptr);
    EXPECT_EQ(TakeTokens(Peer(1), 300, 0), 300);
    EXPECT_EQ(Counters.announcementsLimited, 0U);
}

TEST_F(RateLimitTest, ALeaveAndAJoinDoNotResetTheBucket) {
    Limit("1/s,3");
    EXPECT_TRUE(Serve(Peer(1), Announcement(CommandJoin, "a")));
    EXPECT_TRUE(Serve(Peer(1), Announcement(CommandLeave)));
    EXPECT_TRUE(Serve(Peer(1), Announcement(CommandJoin, "a")));
    EXPECT_EQ(FindClient(Peer(1)), 0);
    EXPECT_FALSE(Serve(Peer(1), Announcement(CommandLeave)));
    EXPECT_FALSE(Serve(Peer(1), Announcement(CommandJoin, "again")));
    // The leave was held back: still a member, under its first name.
    ASSERT_EQ(FindClient(Peer(1)), 0);
    EXPECT_EQ(ClientTable[0].Name(), "a");
    EXPECT_EQ(Counters.leaves, 1U);
}

TEST_F(RateLimitTest, AReloadsNewLimitKeepsTheBucketsAndTheMembers) {
    Limit("1/s,2");
    EXPECT_TRUE(Serve(Peer(1), Announcement(CommandJoin, "a")));
    EXPECT_TRUE(Serve(Peer(1), Announcement(CommandAbsence)));
    EXPECT_FALSE(Serve(Peer(1), Announcement(CommandAbsence)));
    Limit("off");
    EXPECT_TRUE(Serve(Peer(1), Announcement(CommandAbsence)));
    Limit("1/s,2");
    EXPECT_FALSE(Serve(Peer(1), Announcement(CommandAbsence))) << "the bucket is kept while the limit is off";
    EXPECT_EQ(FindBucket(Peer(1))->limited, 2U);
    EXPECT_EQ(CountClients(), 1);
}

// More sources than buckets: the fullest bucket of a set makes room, so a
// flood from sources without end cannot empty a member's bucket, nor let
// the flooder out of its own.
TEST_F(RateLimitTest, AFullTableOfBucketsStaysFair) {
    Limit("1/s,3");
    const Ipv4Address flooder = Peer(66);
    const Ipv4Address member = Peer(7);
    for (int i = 0; i < 10; ++i) {
        (void)Serve(flooder, Announcement(CommandAbsence));
    }
    EXPECT_TRUE(Serve(member, Announcement(CommandJoin, "m")));
    // Every set full many times over, one datagram each from 40000 sources.
    std::uint64_t passed = 0;
    for (unsigned n = 0; n < 40000; ++n) {
        passed += Serve(Address(198, 19, n / 256, n % 256), "garbage") ? 1U : 0U;
        if (n % 1000 == 0) {
            Platform().now += 1;
        }
    }
    EXPECT_EQ(passed, 40000U) << "a new source's bucket is full";
    EXPECT_GE(SourceBucketsReused(), 40000U - static_cast<std::uint64_t>(kSourceBuckets));
    const SourceBucket* mine = FindBucket(flooder);
    ASSERT_NE(mine, nullptr) << "the flooder's bucket, the emptiest of its set, was given away";
    EXPECT_EQ(mine->limited, 7U);
    EXPECT_FALSE(Serve(flooder, Announcement(CommandAbsence)));
    // The member's bucket may have been given away, full: it gets through.
    EXPECT_TRUE(Serve(member, Announcement(CommandAbsence, "m", "still here")));
}

// A bucket of its set that is fuller goes before an emptier one, the least
// recently seen of equals first.
TEST_F(RateLimitTest, TheFullestBucketOfASetMakesRoom) {
    Limit("1/s,4");
    std::vector<Ipv4Address> set;
    const int wanted = SourceBucketSet(Peer(1));
    for (unsigned n = 0; set.size() < kBucketWays + 1; ++n) {
        const Ipv4Address address = Address(198, 18, 2 + n / 256, n % 256);
        if (SourceBucketSet(address) == wanted) {
            set.push_back(address);
        }
    }
    // Eight buckets, a millisecond apart: the first drained, the others
    // holding three, the older ones a little more.
    for (int way = 0; way < kBucketWays; ++way) {
        const int take = way == 0 ? 4 : 1;
        EXPECT_EQ(TakeTokens(set[static_cast<std::size_t>(way)], take, Platform().now), take);
        Platform().now += 1;
    }
    EXPECT_EQ(TakeTokens(set[kBucketWays], 1, Platform().now), 1);
    EXPECT_NE(FindBucket(set[0]), nullptr) << "the emptiest bucket was given away";
    EXPECT_EQ(FindBucket(set[1]), nullptr) << "the fullest and oldest bucket was kept";
    EXPECT_NE(FindBucket(set[7]), nullptr);
}

// The first datagram held back is logged whole; after it, one line a second
// at most says how many more there were.
TEST_F(RateLimitTest, AFloodCostsTheLogALineASecond) {
    Limit("10/s,10");
    ASSERT_TRUE(Serve(Peer(2), Announcement(CommandJoin, "b")));
    (void)TakeLog();
    std::uint64_t heldBack = 0;
    for (int i = 0; i < 30000; ++i) {
        Platform().now = 10000 + i / 10;  // 10000 a second, for 3 s
        heldBack += Serve(Peer(1), Announcement(i == 29999 ? CommandJoin : CommandAbsence)) ? 0U : 1U;
    }
    Platform().now = 13500;
    ASSERT_TRUE(Serve(Peer(2), Announcement(CommandAbsence, "b", "last")));
    const std::string log = TakeLog();
    EXPECT_EQ(Count(log, "<< limited from 198.18.1.1\nTOLVANE/1.0\r\nCommand: 4\r\n"), 1U) << log.substr(0, 2000);
    const std::size_t lines = Count(log, "** limited from 198.18.1.1: ");
    EXPECT_GE(lines, 3U);
    EXPECT_LE(lines, 4U);
    // Every datagram held back is in the log once: whole, or in a count.
    std::uint64_t counted = 1;
    for (std::size_t at = log.find("** limited from 198.18.1.1: "); at != std::string::npos;
         at = log.find("** limited from 198.18.1.1: ", at + 1)) {
        counted += std::stoull(log.substr(at + 28));
    }
    EXPECT_EQ(counted, heldBack);
    EXPECT_EQ(heldBack, Counters.announcementsLimited);
    EXPECT_NE(log.find(" more not relayed and not logged, the last with command 1\n"), std::string::npos) << log;
    // The burst, and a token for each full tenth of a second of the 2.999 s.
    EXPECT_EQ(Count(log, "<< received from 198.18.1.1\n"), 10U + 29U);
    EXPECT_LT(log.size(), 40U * 1024) << "the flood's 30000 datagrams would be megabytes";
}

TEST_F(RateLimitTest, TheSummaryLineSaysWhatTheLastOneWas) {
    Limit("1/s,1");
    const struct {
        std::string text;
        const char* last;
    } cases[] = {
        {"garbage", ", the last without the protocol's tag\n"},
        {"TOLVANE/1.0\r\nFrom: x\r\n\r\n", ", the last with no command\n"},
        {"TOLVANE/1.0\r\nCommand: -7\r\n\r\n", ", the last with command -7\n"},
    };
    for (const auto& c : cases) {
        testing::Reset();
        Limit("1/s,1");
        Platform().now = 5000;
        for (int i = 0; i < 3; ++i) {
            (void)Serve(Peer(1), c.text);
        }
        Platform().now = 6000;
        (void)Serve(Peer(9), "anything");
        const std::string log = TakeLog();
        EXPECT_NE(log.find("** limited from 198.18.1.1: 1 more not relayed and not logged" + std::string(c.last)),
                  std::string::npos)
            << log;
        // Nothing of the parser's own for a datagram held back.
        const std::size_t heldBack = log.find("<< limited from 198.18.1.1\n");
        EXPECT_GT(log.find("invalid packet header.", heldBack), log.find("<< received from 198.18.1.9\n")) << log;
    }
}

TEST_F(RateLimitTest, TheJournalHearsOfASourceHeldBackOnceAMinute) {
    Limit("10/s,10");
    ASSERT_TRUE(Serve(Peer(1), Announcement(CommandJoin, "fl\x1b[2Jood")));
    ::testing::internal::CaptureStderr();
    for (int i = 0; i <= 12000; ++i) {
        Platform().now = std::int64_t{i} * 10;  // 100 a second for two minutes, and 5 a second
        (void)Serve(Peer(1), Announcement(CommandAbsence));
        if (i % 20 == 0) {
            (void)Serve(Peer(3), Announcement(CommandAbsence));
        }
    }
    const std::string journal = ::testing::internal::GetCapturedStderr();
    // At its first datagram held back, and a minute later: the third is due
    // a minute after the second, just after the flood's two minutes.
    EXPECT_EQ(Count(journal, "\n"), 2U) << journal;
    EXPECT_EQ(Count(journal, "rate limit: 198.18.1.1 (name fl\\x1b[2Jood) sent "), 2U) << journal;
    EXPECT_EQ(Count(journal, "rate limit: 198.18.1.3 (not a member) sent "), 0U) << "a source within its limit";
    EXPECT_NE(journal.find(" sent 6000 datagrams in 60 s, 5400 of them over the limit of 10/s,10 and not relayed\n"),
              std::string::npos)
        << journal;
}

}  // namespace
}  // namespace tolvane
