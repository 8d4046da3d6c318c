#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "protocol/compose_announcement.h"
#include "protocol/compose_notice.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "announcement.h"
#include "scripted_platform.h"

namespace tolvane {
namespace {

using testing::Announcement;
using testing::Address;
using testing::Platform;
using testing::TakeLog;

Ipv4Address Peer(unsigned n) { return Address(198, 18, 1, n); }

std::string Notice(int command, Ipv4Address to, const std::string& name, Ipv4Address subject,
                   std::uint16_t id, const std::string& note) {
    char out[kNoticeCapacity];
    const int length = ComposeNotice(out, sizeof out, static_cast<Command>(command), to, name, subject, id, note);
    return std::string(out, static_cast<std::size_t>(length)) + '\0';
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Reset();
        ServerPort = 2427;
    }

    // Hands one datagram to the server and returns what it sent.
    static std::vector<testing::SentDatagram> Handle(Ipv4Address source, const std::string& text) {
        Platform().sent.clear();
        HandleDatagram(text, source);
        return Platform().sent;
    }

    static void ExpectRecipients(const std::vector<testing::SentDatagram>& sent,
                                 const std::vector<Ipv4Address>& recipients) {
        ASSERT_EQ(sent.size(), recipients.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].address, recipients[i]) << "notice " << i;
            EXPECT_EQ(sent[i].port, 2427);
        }
    }
};

TEST_F(RelayTest, JoinIntoAnEmptyTableNotifiesOnlyTheJoiner) {
    const auto sent = Handle(Peer(7), Announcement(CommandJoin, "alice", "away"));
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].address, Peer(7));
    EXPECT_EQ(sent[0].bytes, Notice(1, Peer(7), "alice", Peer(7), 0, "away"));
    EXPECT_EQ(FindClient(Peer(7)), 0);
    TakeLog();
}

TEST_F(RelayTest, NoticesFollowSlotOrderAndAFreedSlotIsTakenFirst) {
    Handle(Peer(1), Announcement(CommandJoin, "a"));
    Handle(Peer(2), Announcement(CommandJoin, "b"));
    Handle(Peer(3), Announcement(CommandJoin, "c"));
    Handle(Peer(1), Announcement(CommandLeave));
    const auto sent = Handle(Peer(4), Announcement(CommandJoin, "d"));
    EXPECT_EQ(FindClient(Peer(4)), 0);
    ExpectRecipients(sent, {Peer(4), Peer(2), Peer(3)});
    EXPECT_EQ(sent[1].bytes, Notice(1, Peer(2), "d", Peer(4), static_cast<std::uint16_t>(1 + 2 + 3 + 2 + 1), ""));
}

TEST_F(RelayTest, RejoinIsRelayedWithTheNewValuesButTheTableKeepsTheFirstName) {
    Handle(Peer(1), Announcement(CommandJoin, "alice"));
    Handle(Peer(2), Announcement(CommandJoin, "bob"));
    PacketIdCounter = 100;
    const auto rejoin = Handle(Peer(1), Announcement(CommandJoin, "alicia", "lunch"));
    ExpectRecipients(rejoin, {Peer(1), Peer(2)});
    EXPECT_EQ(rejoin[1].bytes, Notice(1, Peer(2), "alicia", Peer(1), 101, "lunch"));
    EXPECT_EQ(ClientTable[0].Name(), "alice");

    const auto leave = Handle(Peer(1), Announcement(CommandLeave, "ignored", "ignored"));
    ExpectRecipients(leave, {Peer(2)});
    EXPECT_EQ(leave[0].bytes, Notice(2, Peer(2), "alice", Peer(1), 102, ""));
    EXPECT_EQ(FindClient(Peer(1)), -1);
}

TEST_F(RelayTest, LeaveFromAStrangerOrTwiceDoesNothing) {
    Handle(Peer(1), Announcement(CommandJoin, "a"));
    Handle(Peer(2), Announcement(CommandJoin, "b"));
    EXPECT_TRUE(Handle(Peer(9), Announcement(CommandLeave)).empty());
    EXPECT_EQ(Handle(Peer(2), Announcement(CommandLeave)).size(), 1U);
    EXPECT_TRUE(Handle(Peer(2), Announcement(CommandLeave)).empty());
    EXPECT_EQ(TakeLog().find("error"), std::string::npos);
}

TEST_F(RelayTest, LastLeaveSendsNothing) {
    Handle(Peer(1), Announcement(CommandJoin, "a"));
    EXPECT_TRUE(Handle(Peer(1), Announcement(CommandLeave)).empty());
    EXPECT_EQ(FindClient(Peer(1)), -1);
}

TEST_F(RelayTest, AbsenceChangeFromAMemberReachesEveryMember) {
    Handle(Peer(1), Announcement(CommandJoin, "a"));
    Handle(Peer(2), Announcement(CommandJoin, "b"));
    const auto sent = Handle(Peer(2), Announcement(CommandAbsence, "bee", "meeting"));
    ExpectRecipients(sent, {Peer(1), Peer(2)});
    EXPECT_EQ(sent[0].bytes, Notice(4, Peer(1), "bee", Peer(2), 3, "meeting"));
    EXPECT_EQ(ClientTable[1].Name(), "b");  // an absence change does not rename
}

TEST_F(RelayTest, AbsenceChangeFromAStrangerIsIgnored) {
    Handle(Peer(1), Announcement(CommandJoin, "a"));
    const std::uint16_t before = PacketIdCounter;
    TakeLog();
    EXPECT_TRUE(Handle(Peer(9), Announcement(CommandAbsence, "mallory", "spam")).empty());
    EXPECT_EQ(PacketIdCounter, before);
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(RelayTest, ServerShapedNoticeCausesNothing) {
    Handle(Peer(1), Announcement(CommandJoin, "a"));
    // Exactly what a server sends its members: taking it as a join would let
    // two servers that joined each other relay it back and forth forever.
    const std::string serverNotice = Notice(1, Peer(1), "b", Peer(2), 5, "x");
    const std::string text = serverNotice.substr(0, serverNotice.size() - 1);
    EXPECT_TRUE(Handle(Peer(3), text).empty());
    EXPECT_EQ(FindClient(Peer(3)), -1);
    EXPECT_TRUE(Handle(Peer(1), Notice(2, Peer(1), "a", Peer(1), 6, "")).empty());
    EXPECT_EQ(FindClient(Peer(1)), 0);
}

TEST_F(RelayTest, FromAddressAloneStillMakesAnAnnouncementAboutTheSender) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"From-Address only", "TOLVANE/1.0\r\nCommand: 1\r\nFrom: a\r\nFrom-Address: 10.9.9.9\r\n\r\n"},
        {"with To", "TOLVANE/1.0\r\nCommand: 1\r\nTo: 1.1.1.1\r\nFrom: a\r\nFrom-Address: 10.9.9.9\r\n\r\n"},
        {"with Packet-Id", "TOLVANE/1.0\r\nCommand: 1\r\nPacket-Id: 3\r\nFrom-Address: 10.9.9.9\r\n\r\n"},
        {"To and Packet-Id without From-Address", "TOLVANE/1.0\r\nCommand: 1\r\nTo: x\r\nPacket-Id: 3\r\n\r\n"},
    };
    for (const auto& c : cases) {
        testing::Reset();
        const auto sent = Handle(Peer(5), c.text);
        ASSERT_EQ(sent.size(), 1U) << c.what;
        EXPECT_NE(sent[0].bytes.find("From-Address: 198.18.1.5\r\n"), std::string::npos) << c.what;
    }
}

TEST_F(RelayTest, TheClientAfterTheLastSlotIsTurnedAway) {
    for (unsigned i = 0; i < 255; ++i) {
        Handle(Address(198, 18, 1 + i / 200, 1 + i % 200), Announcement(CommandJoin, "p" + std::to_string(i)));
    }
    const std::uint16_t before = PacketIdCounter;
    EXPECT_EQ(before, 255 * 256 / 2);
    TakeLog();
    EXPECT_TRUE(Handle(Address(198, 18, 3, 1), Announcement(CommandJoin, "late")).empty());
    EXPECT_EQ(TakeLog(), "** error: capacity over.\n");
    EXPECT_EQ(PacketIdCounter, before);
    EXPECT_EQ(FindClient(Address(198, 18, 3, 1)), -1);
    // A member's re-join still goes through on a full table.
    EXPECT_EQ(Handle(Address(198, 18, 1, 1), Announcement(CommandJoin, "again")).size(), 255U);
}

TEST_F(RelayTest, PacketIdsAreConsecutiveAndWrapAfter65535) {
    Handle(Peer(1), Announcement(CommandJoin, "a"));
    Handle(Peer(2), Announcement(CommandJoin, "b"));
    PacketIdCounter = 65535;
    const auto sent = Handle(Peer(1), Announcement(CommandAbsence, "a", "x"));
    ExpectRecipients(sent, {Peer(1), Peer(2)});
    EXPECT_NE(sent[0].bytes.find("Packet-Id: 65535\r\n"), std::string::npos);
    EXPECT_NE(sent[1].bytes.find("Packet-Id: 0\r\n"), std::string::npos);
    EXPECT_EQ(PacketIdCounter, 1);
}

TEST_F(RelayTest, AFailedSendIsSkippedSilentlyButTakesItsId) {
    for (unsigned i = 1; i <= 3; ++i) {
        Handle(Peer(i), Announcement(CommandJoin, "p"));
    }
    Platform().failingDestinations.insert(Peer(2));
    PacketIdCounter = 10;
    TakeLog();
    const auto sent = Handle(Peer(3), Announcement(CommandAbsence, "p", "out"));
    ExpectRecipients(sent, {Peer(1), Peer(3)});
    EXPECT_EQ(sent[0].bytes, Notice(4, Peer(1), "p", Peer(3), 10, "out"));
    EXPECT_EQ(sent[1].bytes, Notice(4, Peer(3), "p", Peer(3), 12, "out"));
    const std::string log = TakeLog();
    EXPECT_EQ(log.find("198.18.1.2"), std::string::npos);
    EXPECT_EQ(PacketIdCounter, 13);
}

TEST_F(RelayTest, AFailureAtTheFirstSlotStillSendsTheRestInOrder) {
    for (unsigned i = 1; i <= 4; ++i) {
        Handle(Peer(i), Announcement(CommandJoin, "p"));
    }
    Platform().failingDestinations.insert(Peer(1));  // slot 0
    PacketIdCounter = 20;
    TakeLog();
    for (const unsigned first : {20U, 24U}) {  // and the server goes on
        const auto sent = Handle(Peer(2), Announcement(CommandAbsence, "p", "out"));
        ExpectRecipients(sent, {Peer(2), Peer(3), Peer(4)});
        std::string log;
        for (unsigned i = 0; i < sent.size(); ++i) {
            const std::string notice = Notice(4, Peer(i + 2), "p", Peer(2), static_cast<std::uint16_t>(first + 1 + i), "out");
            EXPECT_EQ(sent[i].bytes, notice);
            log += ">> send to 198.18.1." + std::to_string(i + 2) + "\n" + notice.substr(0, notice.size() - 1) + "\n";
        }
        EXPECT_EQ(TakeLog(), log);
        EXPECT_EQ(PacketIdCounter, static_cast<std::uint16_t>(first + 4));
    }
}

TEST_F(RelayTest, HeadingsAndNoticesHoldAddressesOfEveryWidth) {
    const Ipv4Address widths[] = {
        Address(1, 2, 3, 4),         Address(10, 2, 3, 4),       Address(10, 20, 3, 4),
        Address(10, 20, 30, 4),      Address(10, 20, 30, 40),    Address(100, 20, 30, 40),
        Address(100, 200, 30, 40),   Address(100, 200, 250, 40), Address(192, 168, 100, 200),
        Address(255, 255, 255, 255), Address(127, 255, 255, 254), Address(0, 0, 0, 0),
    };
    for (const Ipv4Address address : widths) {
        testing::Reset();
        const std::string dotted(FormatAddress(address).View());
        const std::string join = Announcement(CommandJoin, "w");
        Platform().receives.push_back({join + '\0', address});
        Datagram datagram{};
        ASSERT_EQ(ReceiveDatagram(datagram), 0) << dotted;
        HandleDatagram(datagram.text, datagram.source);
        std::string log = "<< received from ";
        log.append(dotted).append("\n").append(join).append("\n>> send to ").append(dotted);
        log.append("\nTOLVANE/1.0\r\nCommand: 1\r\nTo: ").append(dotted).append("\r\nFrom: w\r\nFrom-Address: ");
        log.append(dotted).append("\r\nPacket-Id: 0\r\n\r\n\n");
        EXPECT_EQ(TakeLog(), log) << dotted;
    }
}

TEST(AddressText, EveryWidthFrom7To15Characters) {
    const struct {
        Ipv4Address address;
        const char* text;
    } cases[] = {
        {Address(0, 0, 0, 0), "0.0.0.0"},
        {Address(1, 2, 3, 4), "1.2.3.4"},
        {Address(10, 2, 3, 4), "10.2.3.4"},
        {Address(10, 20, 3, 4), "10.20.3.4"},
        {Address(10, 20, 30, 4), "10.20.30.4"},
        {Address(10, 20, 30, 40), "10.20.30.40"},
        {Address(100, 20, 30, 40), "100.20.30.40"},
        {Address(100, 200, 30, 40), "100.200.30.40"},
        {Address(100, 200, 250, 40), "100.200.250.40"},
        {Address(192, 168, 100, 200), "192.168.100.200"},
        {Address(255, 255, 255, 255), "255.255.255.255"},
        {Address(9, 99, 199, 209), "9.99.199.209"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatAddress(c.address).View(), c.text);
    }
}

TEST_F(RelayTest, CommandValueForms) {
    const struct {
        const char* value;
        bool joins;
    } cases[] = {
        {"1", true},   {"+1", true},  {"01", true},   {"1x", true},  {"0", false},
        {"3", false},  {"-1", false}, {"", false},    {"x1", false}, {"4294967297", true},
        {"-4294967295", true},        {"0x1", false}, {"+", false},  {"5", false},
    };
    for (const auto& c : cases) {
        testing::Reset();
        const std::string text = std::string("TOLVANE/1.0\r\nCommand: ") + c.value + "\r\nFrom: a\r\n\r\n";
        EXPECT_EQ(Handle(Peer(1), text).size(), c.joins ? 1U : 0U) << '"' << c.value << '"';
        EXPECT_EQ(FindClient(Peer(1)) >= 0, c.joins) << c.value;
    }
    testing::Reset();
    EXPECT_TRUE(Handle(Peer(1), "TOLVANE/1.0\r\nFrom: a\r\n\r\n").empty());
    EXPECT_EQ(TakeLog(), "");
}

TEST_F(RelayTest, JoinWithoutFromUsesAnEmptyName) {
    const auto sent = Handle(Peer(1), Announcement(CommandJoin));
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].bytes, Notice(1, Peer(1), "", Peer(1), 0, ""));
    EXPECT_EQ(ClientTable[0].Name(), "");
}

TEST_F(RelayTest, TextWithoutTheTagIsRejectedWithItsMessage) {
    Handle(Peer(1), Announcement(CommandJoin, "a"));
    TakeLog();
    EXPECT_TRUE(Handle(Peer(1), "HELLO\r\nCommand: 2\r\n\r\n").empty());
    EXPECT_EQ(TakeLog(), "invalid packet header.\n");
    EXPECT_EQ(FindClient(Peer(1)), 0);
}

TEST(ClientTable, LookupsSkipFreeSlots) {
    testing::Reset();
    EXPECT_EQ(FindClient(0), -1);
    EXPECT_EQ(AddClient(Peer(1), "a"), 0);
    EXPECT_EQ(AddClient(Peer(2), "b"), 1);
    FreeClient(0);
    EXPECT_EQ(FindClient(Peer(1)), -1);
    EXPECT_EQ(AddClient(Peer(3), std::string(80, 'z')), 0);
    EXPECT_EQ(ClientTable[0].Name(), std::string(63, 'z'));
    EXPECT_EQ(FindClient(Peer(3)), 0);
}

}  // namespace
}  // namespace tolvane
