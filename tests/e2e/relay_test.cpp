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
    // Sends to 198.18.1.3 fail inside the server's host; its datagrams still arrive.
    ASSERT_EQ(ServerHost().Run("ip route add prohibit " + AddressText(PeerAddress(3)) + "/32"), 0);
    ServerHost().Run("sysctl -q -w net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
    auto server = StartServer();
    const Peer a = Listener(1);
    const Peer b = Listener(2);
    const Peer c = Listener(3);
    for (const Peer* p : {&a, &b, &c}) {
        p->SendTo(ServerAddress(), kDefaultPort, Announcement(1, "x"));
        ASSERT_TRUE(server->WaitForLog(ReceivedBlock(p->Addr(), TextOf(Announcement(1, "x"))), 5s));
    }
    a.SendTo(ServerAddress(), kDefaultPort, Announcement(4, "x", "y"));
    // Ids 0 (a), 1-2 (a, b), 3-4 (a, b) and 5 lost to c, then 6 (a), 7 (b) and 8 lost to c.
    ExpectNotices(a, {Notice(1, PeerAddress(1), "x", PeerAddress(1), 0, ""),
                      Notice(1, PeerAddress(1), "x", PeerAddress(2), 1, ""),
                      Notice(1, PeerAddress(1), "x", PeerAddress(3), 3, ""),
                      Notice(4, PeerAddress(1), "x", PeerAddress(1), 6, "y")});
    ExpectNotices(b, {Notice(1, PeerAddress(2), "x", PeerAddress(2), 2, ""),
                      Notice(1, PeerAddress(2), "x", PeerAddress(3), 4, ""),
                      Notice(4, PeerAddress(2), "x", PeerAddress(1), 7, "y")});
    ExpectNotices(c, {});
    EXPECT_EQ(server->LogAfterQuiet(100ms).find(">> send to " + AddressText(PeerAddress(3))), std::string::npos);
    ServerHost().Run("ip route del prohibit " + AddressText(PeerAddress(3)) + "/32");
}

TEST_F(RelayTest, AJoinFromTheServersOwnHostEndsAfterOneRound) {
    auto server = StartServer();
    const Peer self(ServerHost(), Address(127, 0, 0, 1), 0);
    self.SendTo(Address(127, 0, 0, 1), kDefaultPort, Announcement(1, "loop"));
    const Ipv4Address loopback = Address(127, 0, 0, 1);
    const std::string notice = Notice(1, loopback, "loop", loopback, 0, "");
    const std::string expected = Banner() + ReceivedBlock(loopback, TextOf(Announcement(1, "loop"))) +
                                 SentBlock(loopback, notice) + ReceivedBlock(loopback, notice);
    EXPECT_TRUE(server->WaitForLogSize(expected.size(), 5s));
    EXPECT_TRUE(SameText(server->LogAfterQuiet(500ms), expected));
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
