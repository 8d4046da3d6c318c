// TOLVANE_ALLOW on the real server: who is outside is neither handled nor
// logged but for a line a second, and a value it cannot read stops it.
#include <chrono>
#include <thread>

#include "fixture.h"

namespace tolvane::e2e {
namespace {

using AllowTest = HostsTest;

std::string Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return std::to_string(n);
}

TEST_F(AllowTest, AHostOutsideTheListIsNeitherRelayedNorLoggedButOnceASecond) {
    Program server(ServerHost(), {}, {}, ServerCommandWith({"TOLVANE_ALLOW=198.18.1.0/24 10.1.2.0/24"}));
    ASSERT_TRUE(server.WaitForLog(Banner(), 10s)) << server.Log();
    const Peer member = Listener(1);
    const Peer outsider = Listener(256);  // 198.18.2.1
    const Peer memberOut = Sender(1);
    const Peer outsiderOut = Sender(256);
    const std::string join = Announcement(1, "alice");
    memberOut.SendTo(ServerAddress(), kDefaultPort, join);
    std::string log = Banner() + ReceivedBlock(PeerAddress(1), TextOf(join)) +
                      SentBlock(PeerAddress(1), Notice(1, PeerAddress(1), "alice", PeerAddress(1), 0, ""));
    ASSERT_TRUE(server.WaitForLogSize(log.size(), 5s)) << server.Log();
    ASSERT_EQ(member.Drain(200ms).size(), 1U);

    // A flood of 2,000 joins and changes from outside over about 1.5 s,
    // bounded in time too.
    const auto began = std::chrono::steady_clock::now();
    int sent = 0;
    for (; sent < 2000 && std::chrono::steady_clock::now() - began < std::chrono::seconds(4); ++sent) {
        outsiderOut.SendTo(ServerAddress(), kDefaultPort, sent % 2 == 0 ? Announcement(1, "mallory")
                                                                          : Announcement(4, "mallory", "x"));
        if (sent % 100 == 99) {
            std::this_thread::sleep_for(75ms);
        }
    }
    // Then a change from the member, which is relayed as before: it is
    // handled after the whole flood.
    const std::string change = Announcement(4, "alice", "back");
    memberOut.SendTo(ServerAddress(), kDefaultPort, change);
    const std::string notice = Notice(4, PeerAddress(1), "alice", PeerAddress(1), 1, "back");
    ASSERT_TRUE(server.WaitForLog(SentBlock(PeerAddress(1), notice), 10s)) << server.Log().substr(0, 2000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string all = server.LogAfterQuiet(200ms);

    const std::vector<Received> got = member.Drain(300ms);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].bytes, notice + '\0');
    EXPECT_FALSE(outsider.Receive(100ms).has_value());
    // Nothing of the flood but its lines: one at its start, and at most one
    // for each second it lasted.
    const std::string line = "** not allowed: datagram from 198.18.2.1 refused";
    ASSERT_EQ(all.rfind(log, 0), 0U) << all.substr(0, 2000);
    std::string rest = all.substr(log.size());
    EXPECT_EQ(Count(rest, "<< received from 198.18.2.1"), "0");
    EXPECT_EQ(rest.rfind(line + "\n", 0), 0U) << rest.substr(0, 500);
    const std::size_t lines = std::stoul(Count(rest, line));
    EXPECT_GE(lines, 2U);
    EXPECT_LE(static_cast<double>(lines), 1 + seconds) << rest.substr(0, 2000);
    EXPECT_TRUE(rest.ends_with(ReceivedBlock(PeerAddress(1), TextOf(change)) + SentBlock(PeerAddress(1), notice)));
    std::printf("%d datagrams from outside in %.2f s: %zu lines in the log\n", sent, seconds, lines);
}

TEST_F(AllowTest, AListTheServerCannotReadStopsItBeforeItBinds) {
    const struct {
        const char* setting;
        const char* message;
    } cases[] = {
        {"TOLVANE_ALLOW=198.18.1.5/24", "TOLVANE_ALLOW: 198.18.1.5/24 has bits set in its host part"},
        {"TOLVANE_ALLOW=198.18.0.0/15 any", "TOLVANE_ALLOW: any is not an IPv4 network"},
        {"TOLVANE_ALLOW=", "TOLVANE_ALLOW names no network"},
    };
    for (const auto& c : cases) {
        Program server(ServerHost(), {}, {}, ServerCommandWith({c.setting}));
        const std::optional<int> status = server.WaitExit(10s);
        ASSERT_TRUE(status.has_value()) << c.setting;
        EXPECT_EQ(*status, 255) << c.setting;
        const std::string log = server.Log();
        EXPECT_EQ(log.rfind(Banner(), 0), 0U) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace tolvane::e2e
