// The welcome: a newcomer's own join, then who is already on, to it alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "protocol/compose_announcement.h"
#include "protocol/compose_notice.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "relay/rate_limit_setting.h"
#include "relay/source_buckets.h"
#include "relay/send_allowance.h"
#include "relay/welcome.h"
#include "relay/welcome_setting.h"
#include "announcement.h"
#include "scripted_platform.h"

namespace tolvane {
namespace {

using testing::Announcement;
using testing::Address;
using testing::Platform;
using testing::TakeLog;

Ipv4Address Peer(unsigned n) { return Address(198, 18, 1, n); }

// A notice without its NUL, as the log shows it.
std::string Notice(Command command, Ipv4Address to, const std::string& name, Ipv4Address subject, unsigned id,
                   const std::string& note) {
    char out[kNoticeCapacity];
    const int length =
        ComposeNotice(out, sizeof out, command, to, name, subject, static_cast<std::uint16_t>(id), note);
    return std::string(out, static_cast<std::size_t>(length));
}

std::string SentBlock(Ipv4Address to, const std::string& notice) {
    return ">> send to " + std::string(FormatAddress(to).View()) + "\n" + notice + "\n";
}

class WelcomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::Reset();
        ServerPort = 2427;
    }

    static std::vector<testing::SentDatagram> Handle(Ipv4Address source, const std::string& text) {
        Platform().sent.clear();
        HandleDatagram(text, source);
        return Platform().sent;
    }

    // Slot 0 alice with her join's note; slot 1 bob, whose note came with a
    // change after his join; slot 2 left by carol; slot 3 dave, whose re-join
    // as "david" brought a new note but kept his name. Packet-Id 100 next.
    static void FourJoinedOneLeft() {
        Handle(Peer(1), Announcement(CommandJoin, "alice", "lunch"));
        Handle(Peer(2), Announcement(CommandJoin, "bob"));
        Handle(Peer(3), Announcement(CommandJoin, "carol", "away"));
        Handle(Peer(4), Announcement(CommandJoin, "dave", "meeting"));
        Handle(Peer(2), Announcement(CommandAbsence, "bob", "in-a-call"));
        Handle(Peer(3), Announcement(CommandLeave));
        Handle(Peer(4), Announcement(CommandJoin, "david", "back-at-3"));
        PacketIdCounter = 100;
        TakeLog();
    }
};

// Each notice of a welcome takes a token of the newcomer's bucket: with a
// burst of 2, a newcomer learns two members, and its next welcome (after a
// leave and a join) waits for tokens, so that joins and leaves from one
// address cannot turn the server into an amplifier toward it.
TEST_F(WelcomeTest, AWelcomeCountsAgainstTheNewcomersRateLimit) {
    FourJoinedOneLeft();
    WelcomeOn = true;
    RateLimit limit;
    ASSERT_EQ(ReadRateLimit("1/s,2", limit), 0);
    SetRateLimit(limit);
    auto sent = Handle(Peer(9), Announcement(CommandJoin, "erin"));
    // erin's join to all four, then alice and bob alone: dave is left out.
    ASSERT_EQ(sent.size(), 6U);
    EXPECT_EQ(sent[4].bytes, Notice(CommandJoin, Peer(9), "alice", Peer(1), 104, "lunch") + '\0');
    EXPECT_EQ(sent[5].bytes, Notice(CommandJoin, Peer(9), "bob", Peer(2), 105, "in-a-call") + '\0');
    Handle(Peer(9), Announcement(CommandLeave));
    sent = Handle(Peer(9), Announcement(CommandJoin, "erin"));
    EXPECT_EQ(sent.size(), 4U) << "a second welcome with the bucket empty";
    WelcomeOn = false;
}

TEST_F(WelcomeTest, ANewcomerLearnsEveryOtherMemberInSlotOrderWithItsStoredNameAndLatestNote) {
    FourJoinedOneLeft();
    WelcomeOn = true;
    const auto sent = Handle(Peer(9), Announcement(CommandJoin, "erin", "here"));
    ASSERT_EQ(FindClient(Peer(9)), 2);  // carol's slot

    // The join to every member, the newcomer included, as always; then to
    // the newcomer alone one join about each other member, in slot order,
    // each with the next Packet-Id and a send block in the log.
    const std::vector<std::pair<Ipv4Address, std::string>> expected = {
        {Peer(1), Notice(CommandJoin, Peer(1), "erin", Peer(9), 100, "here")},
        {Peer(2), Notice(CommandJoin, Peer(2), "erin", Peer(9), 101, "here")},
        {Peer(9), Notice(CommandJoin, Peer(9), "erin", Peer(9), 102, "here")},
        {Peer(4), Notice(CommandJoin, Peer(4), "erin", Peer(9), 103, "here")},
        {Peer(9), Notice(CommandJoin, Peer(9), "alice", Peer(1), 104, "lunch")},
        {Peer(9), Notice(CommandJoin, Peer(9), "bob", Peer(2), 105, "in-a-call")},
        {Peer(9), Notice(CommandJoin, Peer(9), "dave", Peer(4), 106, "back-at-3")},
    };
    ASSERT_EQ(sent.size(), expected.size());
    std::string log = "<< received from 198.18.1.9\n" + Announcement(CommandJoin, "erin", "here") + "\n";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sent[i].address, expected[i].first) << "notice " << i;
        EXPECT_EQ(sent[i].port, 2427);
        EXPECT_EQ(sent[i].bytes, expected[i].second + '\0') << "notice " << i;
        log += SentBlock(expected[i].first, expected[i].second);
    }
    EXPECT_EQ(PacketIdCounter, 107);

    // The same through the receive step, as the log then reads.
    testing::Reset();
    FourJoinedOneLeft();
    WelcomeOn = true;
    Platform().receives.push_back({Announcement(CommandJoin, "erin", "here") + '\0', Peer(9)});
    Datagram datagram{};
    ASSERT_EQ(ReceiveDatagram(datagram), 0);
    HandleDatagram(datagram.text, datagram.source);
    EXPECT_EQ(TakeLog(), log);
}

TEST_F(WelcomeTest, OnlyAJoinThatAddsAMemberWithTheWelcomeOnBringsOne) {
    struct Case {
        const char* what;
        bool welcome;
        Command command;
        unsigned from;
        std::vector<Ipv4Address> recipients;
    };
    const Case cases[] = {
        {"off, as by default", false, CommandJoin, 9, {Peer(1), Peer(2), Peer(9), Peer(4)}},
        {"a re-join from an address in use", true, CommandJoin, 2, {Peer(1), Peer(2), Peer(4)}},
        {"a re-join from the newest member", true, CommandJoin, 4, {Peer(1), Peer(2), Peer(4)}},
        {"a leave", true, CommandLeave, 1, {Peer(2), Peer(4)}},
        {"an absence change", true, CommandAbsence, 4, {Peer(1), Peer(2), Peer(4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Reset();
        FourJoinedOneLeft();
        WelcomeOn = c.welcome;
        const auto sent = Handle(Peer(c.from), Announcement(c.command, "x", "y"));
        ASSERT_EQ(sent.size(), c.recipients.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].address, c.recipients[i]) << "notice " << i;
            EXPECT_NE(sent[i].bytes.find("From-Address: " + std::string(FormatAddress(Peer(c.from)).View())),
                      std::string::npos)
                << "notice " << i << " is about the sender";
        }
    }
}

TEST_F(WelcomeTest, ANewcomerIntoAnEmptyTableOrAFullOneHearsNoMore) {
    WelcomeOn = true;
    EXPECT_EQ(Handle(Peer(1), Announcement(CommandJoin, "first")).size(), 1U);
    // The 254 others, then one more than the table holds.
    for (unsigned n = 2; n <= 255; ++n) {
        Handle(Address(198, 18, n < 128 ? 2 : 3, n), Announcement(CommandJoin, "m"));
    }
    ASSERT_EQ(CountClients(), 255);
    EXPECT_TRUE(Handle(Peer(200), Announcement(CommandJoin, "late")).empty());
    TakeLog();
}

TEST_F(WelcomeTest, TheLastSlotsNewcomerIsWelcomedByAll254Others) {
    WelcomeOn = true;
    for (unsigned n = 1; n <= 254; ++n) {
        Handle(Address(198, 18, 2, n), Announcement(CommandJoin, "m" + std::to_string(n), "n"));
    }
    const auto sent = Handle(Peer(1), Announcement(CommandJoin, "last"));
    ASSERT_EQ(sent.size(), 255U + 254U);
    for (unsigned n = 1; n <= 254; ++n) {
        const testing::SentDatagram& welcome = sent[254 + n];
        EXPECT_EQ(welcome.address, Peer(1));
        EXPECT_NE(welcome.bytes.find("From: m" + std::to_string(n) + "\r\n"), std::string::npos) << n;
    }
    TakeLog();
}

TEST_F(WelcomeTest, TheSettingIsOnOrOffExactly) {
    struct Case {
        const char* text;
        int result;
        bool on;  // from off
    };
    for (const Case& c : {Case{"on", 0, true}, Case{"off", 0, false}, Case{"", -1, false}, Case{"On", -1, false},
                          Case{"OFF", -1, false}, Case{"yes", -1, false}, Case{"1", -1, false},
                          Case{"on ", -1, false}, Case{" off", -1, false}, Case{"onn", -1, false}}) {
        bool on = false;
        EXPECT_EQ(ReadWelcomeSetting(c.text, on), c.result) << '"' << c.text << '"';
        EXPECT_EQ(on, c.on) << '"' << c.text << '"';
    }
    bool on = true;
    EXPECT_EQ(ReadWelcomeSetting("off", on), 0);
    EXPECT_FALSE(on);
    on = true;
    EXPECT_EQ(ReadWelcomeSetting("of", on), -1);
    EXPECT_TRUE(on) << "a refused value changes nothing";
}

TEST_F(WelcomeTest, EveryNoticeAWelcomeWantsIsAllowedForNow) {
    for (const int wanted : {0, 1, 254}) {
        EXPECT_EQ(NoticesAllowed(Peer(1), wanted), wanted);
    }
}

}  // namespace
}  // namespace tolvane
