// The control socket's requests and replies, against the scripted platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control_request.h"
#include "net/endpoint.h"
#include "protocol/compose_announcement.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "scripted_platform.h"

namespace tolvane {
namespace {

using testing::Address;
using testing::Platform;

Ipv4Address Peer(unsigned n) { return Address(198, 18, 1, n); }

std::string Announcement(Command command, const std::string& from = "", const std::string& note = "") {
    char out[kMaxAnnouncementLength + 1];
    const int length = ComposeAnnouncement(out, sizeof out, command, from, note);
    return std::string(out, static_cast<std::size_t>(length < 0 ? 0 : length));
}

class ControlRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Reset();
        ServerPort = 2427;
    }
    static std::string Ask(const std::string& request, bool truncated = false) {
        static std::vector<char> reply(kControlReplyCapacity);
        const std::size_t length = AnswerControlRequest(request, truncated, ControlCaller{0}, reply.data());
        return {reply.data(), length};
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
    EXPECT_EQ(status.rfind("ok\nversion ", 0), 0U) << status;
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
                              "member 0 198.18.1.7 5500 611b5d303b5807 6c756e6368\n"
                              "member 1 198.18.1.3 8000 627fff -\n");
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

}  // namespace
}  // namespace tolvane
