// Joins, leaves and absence changes among real peers, byte for byte on the
// wire and in the log.
#include <map>

#include "fixture.h"

namespace tolvane::e2e {
namespace {

using RelayTest = HostsTest;

// Every notice must come from the server's address and port and be its text and one NUL.
void ExpectNotices(const Peer& peer, const std::vector<std::string>& notices, std::uint16_t port = kDefaultPort) {
    const std::vector<Received> got = peer.Drain(300ms);
    ASSERT_EQ(got.size(), notices.size()) << "at " << AddressText(peer.Addr());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, notices[i] + '\0') << "notice " << i << " at " << AddressText(peer.Addr());
        EXPECT_EQ(got[i].from, ServerAddress());
        EXPECT_EQ(got[i].fromPort, port);
    }
}

TEST_F(RelayTest, ConversationOnTheWireAndInTheLog) {
    auto server = StartServer();
    const Peer a = Listener(1);
    const Peer b = Listener(2);
    const Peer c = Listener(3);
    const Peer aOut = Sender(1);
    const Peer bOut = Sender(2);
    const Peer cOut = Sender(3);
    const Ipv4Address A = PeerAddress(1);
    const Ipv4Address B = PeerAddress(2);
    const Ipv4Address C = PeerAddress(3);
    std::string log = Banner();
    std::map<Ipv4Address, std::vector<std::string>> expected;

    // Sends one announcement and records what the server must log and send for it.
    unsigned id = 0;
    auto step = [&](const Peer& from, const std::string& datagram, int command, const std::string& name,
                    const std::string& note, const std::vector<Ipv4Address>& recipients) {
        from.SendTo(ServerAddress(), kDefaultPort, datagram);
        log += ReceivedBlock(from.Addr(), TextOf(datagram));
        for (const Ipv4Address to : recipients) {
            const std::string notice = Notice(command, to, name, from.Addr(), id++, note);
            log += SentBlock(to, notice);
            expected[to].push_back(notice);
        }
        ASSERT_TRUE(server->WaitForLogSize(log.size(), 5s)) << server->Log();
    };

    step(aOut, Announcement(1, "alice", "away"), 1, "alice", "away", {A});
    step(bOut, Announcement(1, "bob"), 1, "bob", "", {A, B});
    step(cOut, Announcement(1, "carol", "home"), 1, "carol", "home", {A, B, C});
    step(bOut, Announcement(4, "bob", "lunch"), 4, "bob", "lunch", {A, B, C});
    step(bOut, Announcement(1, "robert", "back"), 1, "robert", "back", {A, B, C});  // re-join: name kept
    step(aOut, Announcement(2), 2, "alice", "", {B, C});
    step(bOut, Announcement(2, "whoever"), 2, "bob", "", {C});
    step(aOut, Announcement(4, "alice", "gone"), 0, "", "", {});  // no longer a member
    step(aOut, Announcement(2), 0, "", "", {});                   // not in use: nothing

    EXPECT_TRUE(SameText(server->LogAfterQuiet(200ms), log));
    ExpectNotices(a, expected[A]);
    ExpectNotices(b, expected[B]);
    ExpectNotices(c, expected[C]);
}

TEST_F(RelayTest, NoticesGoToTheServersOwnPort) {
    auto server = StartServer({"3999"});
    const Peer listener = Listener(4, 3999);
    const Peer sender = Sender(4);
    sender.SendTo(ServerAddress(), 3999, Announcement(1, "dora"));
    ExpectNotices(listener, {Notice(1, PeerAddress(4), "dora", PeerAddress(4), 0, "")}, 3999);
    EXPECT_FALSE(sender.Receive(100ms).has_value());
}

TEST_F(RelayTest, TheTableHolds255ClientsAndTurnsAwayTheNext) {
    auto server = StartServer();
    std::vector<Peer> peers;
    for (unsigned n = 1; n <= 255; ++n) {
        peers.push_back(Listener(n));
    }
    for (unsigned n = 1; n <= 255; ++n) {
        peers[n - 1].SendTo(ServerAddress(), kDefaultPort, Announcement(1, "p" + std::to_string(n)));
        // The joiner is the last to hear of its own join: wait for it before the next.
        bool heard = false;
        while (auto got = peers[n - 1].Receive(5s)) {
            if (got->bytes.find("From-Address: " + AddressText(PeerAddress(n)) + "\r\n") != std::string::npos) {
                heard = true;
                break;
            }
        }
        ASSERT_TRUE(heard) << "join " << n;
    }
    const Peer late = Listener(256);
    late.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "late"));
    const std::string refused = ReceivedBlock(PeerAddress(256), TextOf(Announcement(1, "late"))) +
                                "** error: capacity over.\n";
    ASSERT_TRUE(server->WaitForLog(refused, 5s));
    EXPECT_FALSE(late.Receive(200ms).has_value());
    // A member still reaches everyone: the table is full, not broken.
    peers[254].SendTo(ServerAddress(), kDefaultPort, Announcement(4, "p255", "x"));
    const auto got = peers[0].Drain(300ms);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().bytes, Notice(4, PeerAddress(1), "p255", PeerAddress(255), 255 * 256 / 2, "x") + '\0');
    EXPECT_TRUE(server->Running());
}

TEST_F(RelayTest, AFailedSendIsSkippedButTakesItsPacketId) {
    // Sends to one member fail inside the server's host; its datagrams still
    // arrive. The member in slot 0 stops a relay at its first notice, the last
    // member at its last one.
    ServerHost().Run("sysctl -q -w net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
    for (const unsigned unreachable : {1U, 3U}) {
        const std::string route = "ip route add prohibit " + AddressText(PeerAddress(unreachable)) + "/32";
        ASSERT_EQ(ServerHost().Run(route), 0);
        auto server = StartServer();
        const std::vector<Peer> peers = [&] {
            std::vector<Peer> made;
            for (unsigned n = 1; n <= 3; ++n) {
                made.push_back(Listener(n));
            }
            return made;
        }();
        std::map<Ipv4Address, std::vector<std::string>> expected;
        std::string log = Banner();
        unsigned id = 0;
        auto announce = [&](unsigned from, const std::string& datagram, int command, const std::string& note,
                            unsigned members) {
            peers[from - 1].SendTo(ServerAddress(), kDefaultPort, datagram);
            log += ReceivedBlock(PeerAddress(from), TextOf(datagram));
            for (unsigned to = 1; to <= members; ++to, ++id) {
                if (to != unreachable) {
                    const std::string notice = Notice(command, PeerAddress(to), "x", PeerAddress(from), id, note);
                    expected[PeerAddress(to)].push_back(notice);
                    log += SentBlock(PeerAddress(to), notice);
                }
            }
            ASSERT_TRUE(server->WaitForLog(ReceivedBlock(PeerAddress(from), TextOf(datagram)), 5s));
        };
        for (unsigned n = 1; n <= 3; ++n) {
            announce(n, Announcement(1, "x"), 1, "", n);
        }
        announce(2, Announcement(4, "x", "y"), 4, "y", 3);
        announce(3, Announcement(4, "x", "z"), 4, "z", 3);  // and the server goes on
        EXPECT_TRUE(server->WaitForLogSize(log.size(), 5s));
        EXPECT_TRUE(SameText(server->LogAfterQuiet(200ms), log)) << "unreachable 198.18.1." << unreachable;
        for (const Peer& peer : peers) {
            ExpectNotices(peer, expected[peer.Addr()]);
        }
        EXPECT_TRUE(server->Running());
        ServerHost().Run("ip route del prohibit " + AddressText(PeerAddress(unreachable)) + "/32");
    }
}

TEST_F(RelayTest, AJoinFromTheServersOwnHostEndsAfterOneRound) {
    // 127.255.255.254 is as long as a dotted address gets: both headings and
    // both addresses of the notice must hold it whole.
    ServerHost().Run("ip address add 127.255.255.254/32 dev lo");
    for (const Ipv4Address self : {Address(127, 0, 0, 1), Address(127, 255, 255, 254)}) {
        auto server = StartServer();
        const Peer peer(ServerHost(), self, 0);
        peer.SendTo(self, kDefaultPort, Announcement(1, "loop"));
        // The notice goes to the joiner's address at the server's port, which
        // is the server itself; it takes a server's notice for no announcement.
        const std::string notice = Notice(1, self, "loop", self, 0, "");
        const std::string expected = Banner() + ReceivedBlock(self, TextOf(Announcement(1, "loop"))) +
                                     SentBlock(self, notice) + ReceivedBlock(self, notice);
        EXPECT_TRUE(server->WaitForLogSize(expected.size(), 5s));
        EXPECT_TRUE(SameText(server->LogAfterQuiet(500ms), expected)) << AddressText(self);
    }
}

TEST_F(RelayTest, TwoServersThatJoinedEachOtherStopAfterOneNotice) {
    auto first = StartServer();
    auto second = StartServer({}, &PeerHost());
    // The join reaches the first server from the second server's host.
    const Peer joiner = Sender(9);
    joiner.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "twin"));
    const std::string notice = Notice(1, PeerAddress(9), "twin", PeerAddress(9), 0, "");
    const std::string firstLog = Banner() + ReceivedBlock(PeerAddress(9), TextOf(Announcement(1, "twin"))) +
                                 SentBlock(PeerAddress(9), notice);
    const std::string secondLog = Banner() + ReceivedBlock(ServerAddress(), notice);
    EXPECT_TRUE(second->WaitForLogSize(secondLog.size(), 5s));
    EXPECT_TRUE(SameText(first->LogAfterQuiet(500ms), firstLog));
    EXPECT_TRUE(SameText(second->LogAfterQuiet(100ms), secondLog));
}

}  // namespace
}  // namespace tolvane::e2e
