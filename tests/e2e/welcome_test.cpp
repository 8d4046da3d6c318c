// The welcome among real peers: with TOLVANE_WELCOME=on a newcomer hears,
// after its own join, who is already on, and no one else hears more.
#include <string>

#include "fixture.h"

namespace tolvane::e2e {
namespace {

using WelcomeTest = HostsTest;

void ExpectNotices(const Peer& peer, const std::vector<std::string>& notices) {
    const std::vector<Received> got = peer.Drain(300ms);
    ASSERT_EQ(got.size(), notices.size()) << "at " << AddressText(peer.Addr());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, notices[i] + '\0') << "notice " << i << " at " << AddressText(peer.Addr());
        EXPECT_EQ(got[i].from, ServerAddress());
        EXPECT_EQ(got[i].fromPort, kDefaultPort);
    }
}

TEST_F(WelcomeTest, ANewcomerHearsWhoIsOnWithTheirNamesAndLatestNotesAndNoOneElseHearsMore) {
    Program server(ServerHost(), {}, {}, ServerWithSettings({"TOLVANE_WELCOME=on"}));
    ASSERT_TRUE(server.WaitForLog(Banner(), 10s)) << server.Log();
    const Peer alice = Listener(1);
    const Peer bob = Listener(2);
    const Peer carol = Listener(3);
    const Peer dave = Listener(4);
    const Ipv4Address A = PeerAddress(1);
    const Ipv4Address B = PeerAddress(2);
    const Ipv4Address C = PeerAddress(3);
    const Ipv4Address D = PeerAddress(4);
    std::string log = Banner();
    auto send = [&](unsigned n, const std::string& datagram, const std::string& sentBlocks) {
        Sender(n).SendTo(ServerAddress(), kDefaultPort, datagram);
        log += ReceivedBlock(PeerAddress(n), TextOf(datagram)) + sentBlocks;
        ASSERT_TRUE(server.WaitForLogSize(log.size(), 5s)) << server.Log();
    };

    // alice (slot 0) alone: her own join, and no welcome. bob (slot 1) hears
    // of alice; carol (slot 2) of both, then leaves; bob's note changes.
    send(1, Announcement(1, "alice", "lunch"), SentBlock(A, Notice(1, A, "alice", A, 0, "lunch")));
    send(2, Announcement(1, "bob"),
         SentBlock(A, Notice(1, A, "bob", B, 1, "")) + SentBlock(B, Notice(1, B, "bob", B, 2, "")) +
             SentBlock(B, Notice(1, B, "alice", A, 3, "lunch")));
    send(3, Announcement(1, "carol", "away"),
         SentBlock(A, Notice(1, A, "carol", C, 4, "away")) + SentBlock(B, Notice(1, B, "carol", C, 5, "away")) +
             SentBlock(C, Notice(1, C, "carol", C, 6, "away")) + SentBlock(C, Notice(1, C, "alice", A, 7, "lunch")) +
             SentBlock(C, Notice(1, C, "bob", B, 8, "")));
    send(2, Announcement(4, "bob", "meeting"),
         SentBlock(A, Notice(4, A, "bob", B, 9, "meeting")) + SentBlock(B, Notice(4, B, "bob", B, 10, "meeting")) +
             SentBlock(C, Notice(4, C, "bob", B, 11, "meeting")));
    send(3, Announcement(2), SentBlock(A, Notice(2, A, "carol", C, 12, "")) + SentBlock(B, Notice(2, B, "carol", C, 13, "")));
    ExpectNotices(alice, {Notice(1, A, "alice", A, 0, "lunch"), Notice(1, A, "bob", B, 1, ""),
                          Notice(1, A, "carol", C, 4, "away"), Notice(4, A, "bob", B, 9, "meeting"),
                          Notice(2, A, "carol", C, 12, "")});
    (void)bob.Drain(100ms);
    (void)carol.Drain(100ms);

    // dave takes carol's slot 2: everyone hears his join once, then he
    // alone hears of alice and of bob, with bob's latest note; not of carol.
    send(4, Announcement(1, "dave", "here"),
         SentBlock(A, Notice(1, A, "dave", D, 14, "here")) + SentBlock(B, Notice(1, B, "dave", D, 15, "here")) +
             SentBlock(D, Notice(1, D, "dave", D, 16, "here")) + SentBlock(D, Notice(1, D, "alice", A, 17, "lunch")) +
             SentBlock(D, Notice(1, D, "bob", B, 18, "meeting")));
    ExpectNotices(dave, {Notice(1, D, "dave", D, 16, "here"), Notice(1, D, "alice", A, 17, "lunch"),
                         Notice(1, D, "bob", B, 18, "meeting")});
    ExpectNotices(alice, {Notice(1, A, "dave", D, 14, "here")});
    ExpectNotices(bob, {Notice(1, B, "dave", D, 15, "here")});
    ExpectNotices(carol, {});

    // A re-join from an address in use brings no welcome.
    send(4, Announcement(1, "david", "back"),
         SentBlock(A, Notice(1, A, "david", D, 19, "back")) + SentBlock(B, Notice(1, B, "david", D, 20, "back")) +
             SentBlock(D, Notice(1, D, "david", D, 21, "back")));
    ExpectNotices(dave, {Notice(1, D, "david", D, 21, "back")});
    EXPECT_TRUE(SameText(server.LogAfterQuiet(200ms), log));
}

TEST_F(WelcomeTest, AValueOtherThanOnOrOffEndsTheServerBeforeItsBanner) {
    for (const char* value : {"TOLVANE_WELCOME=yes", "TOLVANE_WELCOME=", "TOLVANE_WELCOME=ON"}) {
        SCOPED_TRACE(value);
        Program server(ServerHost(), {}, {}, ServerWithSettings({value}));
        EXPECT_EQ(server.WaitExit(10s), 2);
        const std::string shown = std::string(value).substr(std::string_view("TOLVANE_WELCOME=").size());
        // (Standard error ends its line in CR LF on Windows.)
        std::string said = server.Log();
        std::erase(said, '\r');
        EXPECT_EQ(said, "tolvane-server: TOLVANE_WELCOME=" + shown + " is neither on nor off\n");
    }
    // Off is as unset: a newcomer hears its own join alone.
    Program server(ServerHost(), {}, {}, ServerWithSettings({"TOLVANE_WELCOME=off"}));
    ASSERT_TRUE(server.WaitForLog(Banner(), 10s)) << server.Log();
    const Peer alice = Listener(1);
    const Peer bob = Listener(2);
    Sender(1).SendTo(ServerAddress(), kDefaultPort, Announcement(1, "alice"));
    ExpectNotices(alice, {Notice(1, PeerAddress(1), "alice", PeerAddress(1), 0, "")});
    Sender(2).SendTo(ServerAddress(), kDefaultPort, Announcement(1, "bob"));
    ExpectNotices(bob, {Notice(1, PeerAddress(2), "bob", PeerAddress(2), 2, "")});
}

}  // namespace
}  // namespace tolvane::e2e
