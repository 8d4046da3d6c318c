// The per-source rate limit against the real server: one member floods,
// the others' changes still get through, the log stays small, and a new
// limit from tolvane-control takes effect with every member kept. The
// server is handed a control socket as systemd hands it, and the limit by
// its environment, as the service gives it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "fixture.h"

namespace tolvane::e2e {
namespace {

constexpr unsigned kMembers = 20;
constexpr unsigned kFlooder = kMembers;  // 198.18.1.20
constexpr unsigned kWatcher = 1;
constexpr int kFlood = 20000;
constexpr int kFloodPerChange = 400;  // one other member's change in so many of the flood
constexpr int kFloodPerSecond = 20000;  // paced, so that the server's own queue never overflows

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class RateLimitTest : public HostsTest {
protected:
    void SetUp() override {
        HostsTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!ServerHost().WinePrefix().empty()) {
            GTEST_SKIP() << "the Windows build has no control socket";
        }
        if (std::system("systemd-socket-activate --help >/dev/null 2>&1") != 0) {  // NOLINT(cert-env33-c)
            GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd)";
        }
        char pattern[] = "/tmp/tolvane-limit.XXXXXX";
        folder_ = mkdtemp(pattern);
        socket_ = folder_ + "/control";
        server_ = std::make_unique<Program>(
            ServerHost(), std::vector<std::string>{}, std::string(),
            std::vector<std::string>{"systemd-socket-activate", "--datagram", "--listen=" + socket_,
                                     "--fdname=tolvane-control", "--setenv=TOLVANE_RATE_LIMIT=on",
                                     TOLVANE_SERVER_PATH});
        for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(Control({"status"}).first, 0);
        ASSERT_TRUE(server_->WaitForLog(Banner(), 5s));
    }
    void TearDown() override {
        server_.reset();
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }

    std::pair<int, std::string> Control(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command = {TOLVANE_CONTROL_PATH, "--socket", socket_};
        command.insert(command.end(), arguments.begin(), arguments.end());
        Program control(ServerHost(), {}, {}, command);
        const std::optional<int> status = control.WaitExit(10s);
        EXPECT_TRUE(status.has_value()) << "tolvane-control did not end";
        return {status.value_or(-1), control.LogAfterQuiet(20ms)};
    }

    std::string folder_;
    std::string socket_;
    std::unique_ptr<Program> server_;
};

// What the watcher receives, read all along on a thread of its own, so that
// its socket's queue never drops a notice.
class Watch {
public:
    explicit Watch(const Peer& peer) : peer_(peer), thread_([this] { Run(); }) {}
    ~Watch() { Stop(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Notices received so far about `subject` (every one an absence change).
    std::size_t ChangesFrom(Ipv4Address subject) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return Count(all_, "From-Address: " + AddressText(subject) + "\r\n");
    }

private:
    void Run() {
        while (!stop_) {
            if (auto got = peer_.Receive(50ms)) {
                const std::lock_guard<std::mutex> lock(mutex_);
                all_ += got->bytes;
            }
        }
    }
    const Peer& peer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string all_;
    std::thread thread_;
};

TEST_F(RateLimitTest, OneMemberFloodsAndTheOthersChangesAllGetThrough) {
    std::vector<Peer> members;
    for (unsigned n = 1; n <= kMembers; ++n) {
        members.push_back(Listener(n));
    }
    for (unsigned n = 1; n <= kMembers; ++n) {
        members[n - 1].SendTo(ServerAddress(), kDefaultPort, Announcement(1, "m" + std::to_string(n)));
        std::this_thread::sleep_for(2ms);
    }
    for (unsigned n = 2; n <= kMembers; ++n) {
        (void)members[n - 1].Drain(50ms);
    }
    (void)members[kWatcher - 1].Drain(200ms);
    Watch watch(members[kWatcher - 1]);

    const auto started = std::chrono::steady_clock::now();
    int others = 0;
    int flood = 0;
    for (; flood < kFlood && std::chrono::steady_clock::now() - started < std::chrono::seconds(10); ++flood) {
        if (flood % 50 == 0) {
            std::this_thread::sleep_until(started + std::chrono::microseconds(flood * (1000000LL / kFloodPerSecond)));
        }
        members[kFlooder - 1].SendTo(ServerAddress(), kDefaultPort, Announcement(4, "flood", std::to_string(flood)));
        // From the tenth of a second on: the flood's first 40 go through,
        // each a relay to every member, and may fill the server's queue
        // (the kernel's default here, not the service's 4 MiB) meanwhile.
        if (flood % kFloodPerChange == 0 && flood >= 2000) {
            const unsigned from = 2 + static_cast<unsigned>(others) % (kMembers - 2);
            members[from - 1].SendTo(ServerAddress(), kDefaultPort, Announcement(4, "m", "c" + std::to_string(others)));
            ++others;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A second later, one more datagram brings out the flood's last summary line.
    std::this_thread::sleep_for(1100ms);
    members[1].SendTo(ServerAddress(), kDefaultPort, Announcement(4, "m", "after"));
    ++others;
    std::this_thread::sleep_for(300ms);
    watch.Stop();

    std::size_t fromOthers = 0;
    for (unsigned n = 2; n < kMembers; ++n) {
        fromOthers += watch.ChangesFrom(PeerAddress(n));
    }
    // The server holds back none of the others' changes; the kernel may drop
    // one when the machine is slow (a sanitizer's build beside other work),
    // and counts it (the drops are checked against the flood below).
    EXPECT_GE(fromOthers + 1, static_cast<std::size_t>(others)) << "of the others' changes, during a flood of "
                                                               << flood << " in " << seconds << " s";
    // The burst of 40, 20 a second after it, and room for the clocks.
    const std::size_t fromFlooder = watch.ChangesFrom(PeerAddress(kFlooder));
    EXPECT_LE(fromFlooder, 40U + static_cast<std::size_t>(20 * (seconds + 2)));
    EXPECT_GE(fromFlooder, 40U);

    const auto [status, text] = Control({"status"});
    (void)status;
    const auto [rawStatus, raw] = Control({"--json", "status"});
    (void)rawStatus;
    const long long limited = std::strtoll(raw.c_str() + raw.find("\"announcements_limited\": ") + 25, nullptr, 10);
    const long long dropped = std::strtoll(raw.c_str() + raw.find("\"receive_drops\": ") + 17, nullptr, 10);
    std::printf("a flood of %d in %.2f s: %lld held back, %lld dropped by the kernel, %zu relayed\n", flood, seconds,
                limited, dropped, fromFlooder);
    EXPECT_NE(text.find("rate limit per source: 20 datagrams a second, a burst of 40\n"), std::string::npos) << text;

    // The log: the flood's first datagram held back whole, then a line a second at most.
    const std::string log = server_->LogAfterQuiet(100ms);
    EXPECT_EQ(Count(log, "<< limited from 198.18.1.20\n"), 1U);
    const std::size_t lines = Count(log, "** limited from 198.18.1.20: ");
    EXPECT_GE(lines, 1U);
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2U) << log.substr(log.find("** limited"), 2000);
    long long summed = 1;
    for (std::size_t at = log.find("** limited from 198.18.1.20: "); at != std::string::npos;
         at = log.find("** limited from 198.18.1.20: ", at + 1)) {
        summed += std::strtoll(log.c_str() + at + 29, nullptr, 10);
    }
    EXPECT_EQ(summed, limited);
    // Its join, and what of the flood went through.
    const std::size_t relayed = Count(log, "<< received from 198.18.1.20\n") - 1;
    EXPECT_EQ(relayed, fromFlooder);
    // Every datagram of the flood relayed, held back or dropped by the kernel;
    // a drop beyond those is an other's change that did not come.
    EXPECT_EQ(static_cast<long long>(relayed) + limited + dropped,
              flood + static_cast<long long>(static_cast<std::size_t>(others) - fromOthers))
        << raw;

    // Per member: the flooder's count, and nothing held back of anyone else's.
    const auto [membersStatus, json] = Control({"--json", "members"});
    EXPECT_EQ(membersStatus, 0);
    EXPECT_NE(json.find("\"address\": \"198.18.1.20\", \"name\": \"m20\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"limited\": " + std::to_string(limited) + ", \"limited_seconds_ago\": "), std::string::npos)
        << json;
    EXPECT_EQ(Count(json, "\"limited\": 0, \"limited_seconds_ago\": null"), kMembers - 1) << json;
}

// A new limit is in force at once, and the table stays as it was: what a
// reload of the service does with a changed TOLVANE_RATE_LIMIT.
TEST_F(RateLimitTest, ANewLimitTakesEffectAtOnceAndTheMembersStay) {
    const Peer a = Listener(1);
    const Peer b = Listener(2);
    a.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "a"));
    b.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "b"));
    (void)a.Drain(300ms);
    (void)b.Drain(50ms);
    auto [status, text] = Control({"rate-limit", "1/s,2"});
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(text, "rate limit per source now 1/s,2 (until the next start)\n");
    for (int i = 0; i < 5; ++i) {
        b.SendTo(ServerAddress(), kDefaultPort, Announcement(4, "b", std::to_string(i)));
    }
    // Each bucket began full at the old limit's burst, and holds two now.
    EXPECT_EQ(a.Drain(300ms).size(), 2U);
    std::tie(status, text) = Control({"rate-limit", "off"});
    EXPECT_EQ(status, 0) << text;
    for (int i = 0; i < 5; ++i) {
        b.SendTo(ServerAddress(), kDefaultPort, Announcement(4, "b", std::to_string(i)));
    }
    EXPECT_EQ(a.Drain(300ms).size(), 5U);
    std::tie(status, text) = Control({"status"});
    EXPECT_NE(text.find("members now: 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("rate limit per source: off\n"), std::string::npos) << text;
    std::tie(status, text) = Control({"rate-limit", "fast"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(text.find("the server says: not a rate limit"), std::string::npos) << text;
}

}  // namespace
}  // namespace tolvane::e2e
