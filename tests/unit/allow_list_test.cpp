// The allow-list: its reading and refusals, the receive that keeps out who
// is not on it, the once-a-second line, and a new list for a table in use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control_request.h"
#include "net/allow_list.h"
#include "net/counters.h"
#include "net/endpoint.h"
#include "net/source_throttle.h"
#include "protocol/compose_announcement.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "scripted_platform.h"

namespace tolvane {
namespace {

using testing::Address;
using testing::Platform;
using testing::TakeLog;

std::string Join(const std::string& name) {
    char out[kMaxAnnouncementLength + 1];
    const int length = ComposeAnnouncement(out, sizeof out, CommandJoin, name, "");
    return std::string(out, static_cast<std::size_t>(length < 0 ? 0 : length));
}

class AllowListTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Reset();
        ServerPort = 2427;
    }
    static void Allow(const std::string& text) {
        AllowProblem problem;
        ASSERT_EQ(ReadAllowList(text, ServerAllowList, problem), 0) << text;
    }
    // One datagram through the receive and, when it gets one, the handling.
    static int Receive(Ipv4Address source, const std::string& text) {
        Platform().receives.push_back({text, source});
        Datagram datagram{};
        const int received = ReceiveDatagram(datagram);
        if (received == 0) {
            HandleDatagram(datagram.text, datagram.source);
        }
        return received;
    }
};

TEST_F(AllowListTest, ReadsNetworksAndWritesThemBack) {
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"198.18.0.0/15", "198.18.0.0/15"},
        {"198.18.0.0/15 10.1.2.0/24", "198.18.0.0/15 10.1.2.0/24"},
        {"  10.1.2.0/24\t\t198.18.1.5 ", "10.1.2.0/24 198.18.1.5/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"255.255.255.255/32", "255.255.255.255/32"},
        {"128.0.0.0/1 10.0.0.0/8 172.16.0.0/12", "128.0.0.0/1 10.0.0.0/8 172.16.0.0/12"},
    };
    for (const auto& c : cases) {
        AllowList list;
        AllowProblem problem;
        ASSERT_EQ(ReadAllowList(c.text, list, problem), 0) << c.text << ": " << problem.why;
        EXPECT_FALSE(list.everyone);
        char written[kMaxAllowText];
        EXPECT_EQ(std::string(written, FormatAllowList(list, written)), c.written);
    }
}

TEST_F(AllowListTest, RefusesABadNetworkAHostPartSetAndAnEmptyList) {
    std::string tooMany;
    for (int i = 0; i <= static_cast<int>(kMaxAllowNetworks); ++i) {
        tooMany += "10.0." + std::to_string(i) + ".0/24 ";
    }
    const struct {
        std::string text;
        std::string word;
        std::string why;  // the start of the reason
    } cases[] = {
        {"", "", "names no network"},
        {" \t ", "", "names no network"},
        {"198.18.1.5/15", "198.18.1.5/15", "has bits set in its host part"},
        {"10.1.2.1/24 198.18.0.0/15", "10.1.2.1/24", "has bits set"},
        {"198.18.0.0/15 10.1.2.3/31", "10.1.2.3/31", "has bits set"},
        {"198.18.0.0/33", "198.18.0.0/33", "has no prefix length"},
        {"198.18.0.0/", "198.18.0.0/", "has no prefix length"},
        {"198.18.0.0/015", "198.18.0.0/015", "has no prefix length"},
        {"198.18.0.0/1x", "198.18.0.0/1x", "has no prefix length"},
        {"198.18.0.0/-1", "198.18.0.0/-1", "has no prefix length"},
        {"198.18.0.0/15/15", "198.18.0.0/15/15", "has no prefix length"},
        {"198.018.0.0/15", "198.018.0.0/15", "is not an IPv4 network"},
        {"198.18.0/15", "198.18.0/15", "is not an IPv4 network"},
        {"256.0.0.0/8", "256.0.0.0/8", "is not an IPv4 network"},
        {"198.18.0.0,10.0.0.0/8", "198.18.0.0,10.0.0.0/8", "is not an IPv4 network"},
        {"localhost", "localhost", "is not an IPv4 network"},
        {"any", "any", "is not an IPv4 network"},
        {"/8", "/8", "is not an IPv4 network"},
        {"198.18.0.0/15\n", "198.18.0.0/15\n", "has no prefix length"},
        {tooMany, "10.0.64.0/24", "is one network too many"},
    };
    for (const auto& c : cases) {
        AllowList list;
        list.count = 7;  // untouched by a refusal
        AllowProblem problem;
        EXPECT_EQ(ReadAllowList(c.text, list, problem), -1) << c.text;
        EXPECT_EQ(std::string(problem.word), c.word) << c.text;
        EXPECT_EQ(std::string(problem.why).rfind(c.why, 0), 0U) << c.text << ": " << problem.why;
        EXPECT_TRUE(list.everyone);
        EXPECT_EQ(list.count, 7U);
    }
}

TEST_F(AllowListTest, AdmitsExactlyTheAddressesOfItsNetworks) {
    AllowList list;
    AllowProblem problem;
    ASSERT_EQ(ReadAllowList("198.18.0.0/15 10.1.2.0/24 192.0.2.9", list, problem), 0);
    const struct {
        Ipv4Address address;
        bool admitted;
    } cases[] = {
        {Address(198, 18, 0, 0), true},    {Address(198, 19, 255, 255), true}, {Address(198, 17, 255, 255), false},
        {Address(198, 20, 0, 0), false},   {Address(10, 1, 2, 200), true},     {Address(10, 1, 3, 0), false},
        {Address(192, 0, 2, 9), true},     {Address(192, 0, 2, 8), false},     {Address(0, 0, 0, 0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AllowListAdmits(list, c.address), c.admitted) << FormatAddress(c.address).View();
    }
    EXPECT_TRUE(AllowListAdmits(AllowList{}, Address(203, 0, 113, 1)));
}

TEST_F(AllowListTest, AnOutsiderIsNeitherHandledNorLoggedButOnceASecond) {
    Allow("198.18.1.0/24");
    const Ipv4Address member = Address(198, 18, 1, 5);
    const Ipv4Address outsider = Address(198, 18, 2, 9);
    ASSERT_EQ(Receive(member, Join("alice")), 0);
    TakeLog();
    Platform().sent.clear();
    const struct {
        std::int64_t now;
        const char* log;
    } steps[] = {
        {1000, "** not allowed: datagram from 198.18.2.9 refused\n"},
        {1001, ""},
        {1999, ""},
        {2000, "** not allowed: datagram from 198.18.2.9 refused, and 2 more since the last line\n"},
        {2500, ""},
        {9000, "** not allowed: datagram from 198.18.2.9 refused, and 1 more since the last line\n"},
    };
    for (const auto& step : steps) {
        Platform().now = step.now;
        EXPECT_EQ(Receive(outsider, Join("mallory")), -1);
        EXPECT_EQ(TakeLog(), step.log) << step.now;
    }
    EXPECT_TRUE(Platform().sent.empty());
    EXPECT_LT(FindClient(outsider), 0);
    EXPECT_EQ(CountClients(), 1);
    EXPECT_EQ(Counters.datagramsNotAllowed, 6U);
    EXPECT_EQ(Counters.datagramsReceived, 1U);
    // The member goes on as before.
    ASSERT_EQ(Receive(member, Join("alice")), 0);
    EXPECT_EQ(Platform().sent.size(), 1U);
}

TEST_F(AllowListTest, TheThrottleHoldsEverySourceToALineASecond) {
    SourceThrottle throttle;
    std::uint64_t heldBack = 0;
    // Each of a table's worth of sources gets its line; one more gets none
    // until the oldest line is a second old, and then takes that entry.
    for (unsigned i = 0; i < kThrottledSources; ++i) {
        EXPECT_TRUE(ThrottleAllowsLine(throttle, Address(10, 0, i / 256, i % 256), 100 + i, heldBack));
    }
    EXPECT_FALSE(ThrottleAllowsLine(throttle, Address(10, 9, 9, 9), 1099, heldBack));
    EXPECT_EQ(throttle.unnamed, 1U);
    EXPECT_TRUE(ThrottleAllowsLine(throttle, Address(10, 9, 9, 9), 1100, heldBack));
    EXPECT_EQ(heldBack, 0U);
    EXPECT_FALSE(ThrottleAllowsLine(throttle, Address(10, 9, 9, 9), 1500, heldBack));
    // The source whose entry it took starts afresh; another still waits.
    EXPECT_FALSE(ThrottleAllowsLine(throttle, Address(10, 0, 0, 1), 1100, heldBack));
    EXPECT_TRUE(ThrottleAllowsLine(throttle, Address(10, 0, 0, 1), 1101, heldBack));
    EXPECT_EQ(heldBack, 1U);
}

TEST_F(AllowListTest, ANewListForgetsTheMembersOutsideItWithTheirLeavesRelayed) {
    const Ipv4Address a = Address(198, 18, 1, 5);
    const Ipv4Address b = Address(198, 18, 2, 9);
    const Ipv4Address c = Address(10, 1, 2, 3);
    ASSERT_EQ(Receive(a, Join("alice")), 0);
    ASSERT_EQ(Receive(b, Join("bob")), 0);
    ASSERT_EQ(Receive(c, Join("carol\x1b")), 0);
    Platform().sent.clear();
    static std::vector<char> reply(kControlReplyCapacity);
    const auto ask = [](const std::string& request) {
        const std::size_t length = AnswerControlRequest(request, false, {0, 1}, reply.data());
        return std::string(reply.data(), length);
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ask("allow 198.18.1.0/24 198.18.2.0/24\n"), "ok\nnetworks 2\nforgot 10.1.2.3 6361726f6c1b\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "forgot 10.1.2.3 (name carol\\x1b): outside the allow-list\n");
    EXPECT_LT(FindClient(c), 0);
    // Its leave went to the two that remain.
    ASSERT_EQ(Platform().sent.size(), 2U);
    EXPECT_EQ(Platform().sent[0].address, a);
    EXPECT_NE(Platform().sent[0].bytes.find("Command: 2\r\n"), std::string::npos);
    EXPECT_EQ(Platform().sent[1].address, b);

    // A refused list changes nothing.
    Platform().sent.clear();
    EXPECT_EQ(ask("allow 198.18.1.5/16"),
              "error the allow-list has 198.18.1.5/16, which has bits set in its host part (below the prefix length)\n");
    EXPECT_EQ(ask("allow \x1b[2J"), "error the allow-list has \\x1b[2J, which is not an IPv4 network (ADDRESS/PREFIX, "
                                    "dotted decimal without leading zeros)\n");
    EXPECT_EQ(ask("allow "), "error the allow-list names no network\n");
    EXPECT_EQ(CountClients(), 2);
    EXPECT_TRUE(Platform().sent.empty());
    EXPECT_EQ(Receive(c, Join("carol")), -1);

    // Narrowed to one host, then everyone again: nobody is forgotten by that.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ask("allow 198.18.1.5"), "ok\nnetworks 1\nforgot 198.18.2.9 626f62\n");
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ask("allow everyone"), "ok\nnetworks 0\n");
    EXPECT_TRUE(ServerAllowList.everyone);
    EXPECT_EQ(CountClients(), 1);
    EXPECT_EQ(Receive(c, Join("carol")), 0);
    EXPECT_EQ(CountClients(), 2);
}

}  // namespace
}  // namespace tolvane
