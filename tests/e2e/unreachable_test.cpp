// Members whose notices do not arrive: hosts that are gone never stall the
// relay, and closed ports that bounce lose no notice to anyone else.
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "fixture.h"

namespace tolvane::e2e {
namespace {

using UnreachableTest = HostsTest;

// The seconds the gone-hosts test runs: 10 unless TOLVANE_GONE_HOSTS_SECONDS
// says (the boot check runs it for 60).
int GoneHostsSeconds() {
    const char* text = std::getenv("TOLVANE_GONE_HOSTS_SECONDS");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return seconds >= 1 && seconds <= 600 ? static_cast<int>(seconds) : 10;
}

// Removes a peer's address from its host, as a host switched off: nothing
// answers for it any longer, not even the address resolution.
void SwitchOff(const Namespace& peers, Ipv4Address address) {
    const std::string a = AddressText(address);
    ASSERT_EQ(peers.Run("sh -c 'ip address del " + a + "/15 dev $(ip -o -4 address show to " + a +
                        "/32 | cut -d\" \" -f2)'"),
              0);
}

// The number in "Absence: cN" of a notice, or -1.
long ChangeNumber(const std::string& bytes) {
    const std::size_t at = bytes.find("Absence: c");
    return at == std::string::npos ? -1 : std::strtol(bytes.c_str() + at + 10, nullptr, 10);
}

// A full table of 255; 20 hosts go, and the server host forgets their
// link-layer addresses, so that its very next notices to them wait for an
// address resolution that never ends. One member changes its note ten times
// a second: every present member gets every change, none later than 100 ms.
TEST_F(UnreachableTest, GoneHostsNeverStallTheRelay) {
    if (!ServerHost().WinePrefix().empty()) {
        GTEST_SKIP() << "the Windows build reads no neighbour table: its sends may wait behind gone hosts";
    }
    constexpr unsigned kMembers = 255;
    constexpr unsigned kGone = 20;
    auto server = StartServer();
    std::vector<Peer> members;
    for (unsigned n = 1; n <= kMembers; ++n) {
        members.push_back(Listener(n));
        members.back().SendTo(ServerAddress(), kDefaultPort, Announcement(1, "m" + std::to_string(n)));
        std::this_thread::sleep_for(1ms);
    }
    for (const Peer& member : members) {
        (void)member.Drain(0ms);
    }
    ASSERT_TRUE(server->WaitForLog(SentBlock(PeerAddress(kMembers), Notice(1, PeerAddress(kMembers), "m255",
                                                                          PeerAddress(kMembers), 32639, "")),
                                   10s));
    for (const Peer& member : members) {
        (void)member.Drain(20ms);
    }
    for (unsigned n = kMembers - kGone + 1; n <= kMembers; ++n) {
        SwitchOff(PeerHost(), PeerAddress(n));
    }
    ASSERT_EQ(ServerHost().Run("ip neigh flush all"), 0);

    const unsigned present = kMembers - kGone;
    std::vector<pollfd> wait;
    for (unsigned i = 1; i < present; ++i) {  // the watcher, member 1, sends
        wait.push_back({members[i].Fd(), POLLIN, 0});
    }
    const auto start = std::chrono::steady_clock::now();
    const int changes = GoneHostsSeconds() * 10;
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    std::map<std::pair<long, unsigned>, std::chrono::steady_clock::duration> delay;
    auto nextChange = start;
    const auto end = start + std::chrono::milliseconds(100 * changes + 2000);
    while (std::chrono::steady_clock::now() < end) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextChange && static_cast<int>(sentAt.size()) < changes) {
            members[0].SendTo(ServerAddress(), kDefaultPort,
                              Announcement(4, "watcher", "c" + std::to_string(sentAt.size())));
            sentAt.push_back(now);
            nextChange += std::chrono::milliseconds(100);
        }
        const auto untilNext = std::chrono::duration_cast<std::chrono::milliseconds>(nextChange - now).count();
        (void)poll(wait.data(), wait.size(), static_cast<int>(std::clamp<long long>(untilNext, 0, 10)));
        for (std::size_t i = 0; i < wait.size(); ++i) {
            if (wait[i].revents == 0) {
                continue;
            }
            while (const auto got = members[i + 1].Receive(0ms)) {
                const long number = ChangeNumber(got->bytes);
                if (number >= 0 && static_cast<std::size_t>(number) < sentAt.size()) {
                    delay.emplace(std::make_pair(number, static_cast<unsigned>(i + 2)),
                                  std::chrono::steady_clock::now() - sentAt[static_cast<std::size_t>(number)]);
                }
            }
        }
    }
    ASSERT_EQ(static_cast<int>(sentAt.size()), changes);
    EXPECT_EQ(delay.size(), static_cast<std::size_t>(changes) * (present - 1)) << "notices lost to present members";
    std::chrono::steady_clock::duration slowest{};
    for (const auto& [key, took] : delay) {
        slowest = std::max(slowest, took);
    }
    EXPECT_LE(slowest, std::chrono::milliseconds(100)) << "slowest notice: "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
}

// Three members close their ports; every notice to them bounces, and the
// kernel then fails the server's next send. Each notice still reaches every
// other member exactly once, and the log is what it would be with no bounce.
TEST_F(UnreachableTest, BouncesLoseNoNoticeAndLeaveTheLogAsItWas) {
    ASSERT_EQ(PeerHost().Run("sysctl -q net.ipv4.icmp_ratelimit=0"), 0);
    auto server = StartServer();
    std::string log = Banner();
    unsigned id = 0;
    std::vector<Ipv4Address> joined;
    std::vector<std::unique_ptr<Peer>> listeners;
    for (unsigned n = 1; n <= 8; ++n) {
        listeners.push_back(std::make_unique<Peer>(Listener(n)));
        const std::string join = Announcement(1, "m" + std::to_string(n));
        listeners.back()->SendTo(ServerAddress(), kDefaultPort, join);
        log += ReceivedBlock(PeerAddress(n), TextOf(join));
        joined.push_back(PeerAddress(n));
        for (const Ipv4Address to : joined) {
            log += SentBlock(to, Notice(1, to, "m" + std::to_string(n), PeerAddress(n), id++, ""));
        }
        ASSERT_TRUE(server->WaitForLogSize(log.size(), 5s)) << server->Log();
    }
    // Members 2, 5 and 8 close their ports.
    for (const unsigned n : {2U, 5U, 8U}) {
        listeners[n - 1].reset();
    }
    const Peer& watcher = *listeners[0];
    for (int change = 0; change < 20; ++change) {
        const std::string datagram = Announcement(4, "m1", "c" + std::to_string(change));
        watcher.SendTo(ServerAddress(), kDefaultPort, datagram);
        log += ReceivedBlock(PeerAddress(1), TextOf(datagram));
        for (const Ipv4Address to : joined) {
            log += SentBlock(to, Notice(4, to, "m1", PeerAddress(1), id++, "c" + std::to_string(change)));
        }
        ASSERT_TRUE(server->WaitForLogSize(log.size(), 5s)) << server->Log();
        std::this_thread::sleep_for(20ms);  // the bounces come back before the next relay
    }
    EXPECT_TRUE(SameText(server->LogAfterQuiet(300ms), log));
    for (const unsigned n : {1U, 3U, 4U, 6U, 7U}) {
        const std::vector<Received> got = listeners[n - 1]->Drain(300ms);
        std::vector<long> numbers;
        for (const Received& notice : got) {
            if (const long number = ChangeNumber(notice.bytes); number >= 0) {
                numbers.push_back(number);
            }
        }
        std::vector<long> expected(20);
        for (long i = 0; i < 20; ++i) {
            expected[static_cast<std::size_t>(i)] = i;
        }
        EXPECT_EQ(numbers, expected) << "at " << AddressText(PeerAddress(n));
    }
}

}  // namespace
}  // namespace tolvane::e2e

namespace tolvane::e2e {
namespace {

// The server with the forget settings in its environment, its standard
// error (the journal's lines) in its log.
// (The Linux build's: the Windows service takes its settings otherwise.)
std::unique_ptr<Program> StartForgetting(const Namespace& host, const std::string& settings) {
    auto server = std::make_unique<Program>(
        host, std::vector<std::string>{}, std::string(),
        std::vector<std::string>{"env", settings, TOLVANE_SERVER_PATH});
    EXPECT_TRUE(server->WaitForLog(Banner(), 10s)) << server->Log();
    return server;
}

// Member 2's port is closed, member 3 listens and never speaks. Ten seconds
// after member 2's first bounce it is forgotten, its leave relayed to the
// rest; member 3, silent as long but never bouncing, is kept.
TEST_F(UnreachableTest, ForgetUnreachableForgetsTheBouncingAndKeepsTheSilent) {
    if (!ServerHost().WinePrefix().empty()) {
        GTEST_SKIP() << "runs the Linux build's server";
    }
    ASSERT_EQ(PeerHost().Run("sysctl -q net.ipv4.icmp_ratelimit=0"), 0);
    auto server = StartForgetting(ServerHost(), "TOLVANE_FORGET_UNREACHABLE=10s");
    const Peer one = Listener(1);
    const Peer three = Listener(3);
    one.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "one"));
    Sender(2).SendTo(ServerAddress(), kDefaultPort, Announcement(1, "ghost"));
    three.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "quiet"));
    const auto start = std::chrono::steady_clock::now();
    // A change a second from member 1, for 13 s.
    for (int change = 0; change < 13; ++change) {
        std::this_thread::sleep_for(1s);
        one.SendTo(ServerAddress(), kDefaultPort, Announcement(4, "one", "n" + std::to_string(change)));
    }
    const std::string forgotten = "** forgotten: " + AddressText(PeerAddress(2)) + " (unreachable)\n";
    ASSERT_TRUE(server->WaitForLog(forgotten, 3s)) << server->Log();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(10));
    const std::string log = server->LogAfterQuiet(300ms);
    const std::size_t at = log.find(forgotten);
    // The leave, as tolvane-control's forget relays it, right after the line.
    EXPECT_EQ(log.find(">> send to " + AddressText(PeerAddress(1)) + "\n", at), at + forgotten.size()) << log;
    EXPECT_NE(log.find("forgot " + AddressText(PeerAddress(2)) + " (name ghost): unreachable, "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("(silent)"), std::string::npos) << log;
    EXPECT_EQ(log.find("** forgotten: " + AddressText(PeerAddress(3))), std::string::npos) << log;
    for (const Peer* peer : {&one, &three}) {
        bool leave = false;
        for (const Received& got : peer->Drain(300ms)) {
            leave = leave || got.bytes.find("Command: 2\r\n") != std::string::npos;
            if (got.bytes.find("Command: 2\r\n") != std::string::npos) {
                EXPECT_NE(got.bytes.find("From: ghost\r\nFrom-Address: " + AddressText(PeerAddress(2)) + "\r\n"),
                          std::string::npos);
            }
        }
        EXPECT_TRUE(leave) << AddressText(peer->Addr());
    }
}

// Two members silent from their joins, five seconds apart: each forgotten
// ten seconds after its join, the first one's leave relayed to the second.
TEST_F(UnreachableTest, ForgetSilentForgetsEachInTurn) {
    if (!ServerHost().WinePrefix().empty()) {
        GTEST_SKIP() << "runs the Linux build's server";
    }
    auto server = StartForgetting(ServerHost(), "TOLVANE_FORGET_SILENT=10s");
    const Peer a = Listener(1);
    const Peer b = Listener(2);
    a.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "a"));
    std::this_thread::sleep_for(5s);
    b.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "b"));
    const std::string first = "** forgotten: " + AddressText(PeerAddress(1)) + " (silent)\n";
    const std::string second = "** forgotten: " + AddressText(PeerAddress(2)) + " (silent)\n";
    ASSERT_TRUE(server->WaitForLog(first, 8s)) << server->Log();
    EXPECT_FALSE(server->Log().find(second) != std::string::npos);
    ASSERT_TRUE(server->WaitForLog(second, 8s)) << server->Log();
    const std::string log = server->Log();
    const std::string leave = Notice(2, PeerAddress(2), "a", PeerAddress(1), 3, "");
    EXPECT_NE(log.find(first + SentBlock(PeerAddress(2), leave)), std::string::npos) << log;
    EXPECT_NE(log.find("forgot " + AddressText(PeerAddress(1)) + " (name a): silent, nothing heard from it for 1"),
              std::string::npos)
        << log;
    bool heard = false;
    for (const Received& got : b.Drain(300ms)) {
        heard = heard || got.bytes == leave + '\0';
    }
    EXPECT_TRUE(heard);
}

// A value the server cannot use stops it at start, with the reason.
TEST_F(UnreachableTest, AForgetSettingItCannotUseStopsTheServer) {
    if (!ServerHost().WinePrefix().empty()) {
        GTEST_SKIP() << "runs the Linux build's server";
    }
    for (const std::string setting : {"TOLVANE_FORGET_SILENT=5s", "TOLVANE_FORGET_UNREACHABLE=", "TOLVANE_FORGET_SILENT=1 parsec",
                                      "TOLVANE_FORGET_UNREACHABLE=3651d"}) {
        Program server(ServerHost(), {}, {}, {"env", setting, TOLVANE_SERVER_PATH});
        EXPECT_EQ(server.WaitExit(10s), 255) << setting;
        const std::string log = server.Log();
        EXPECT_EQ(log.rfind(Banner(), 0), 0U) << log;
        EXPECT_NE(log.find("tolvane-server: " + setting + " cannot be used; it must be "), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace tolvane::e2e
