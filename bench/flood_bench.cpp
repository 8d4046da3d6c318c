// One member floods a full table, with the rate limit on: the figures of a
// calm stretch and of the same stretch with a flood beside it.
//
// The server runs in one network namespace with its log going to a file and a
// control socket, as under systemd, and TOLVANE_RATE_LIMIT=on; 255 members at
// 198.18.1.1-255 in another, each bound to the service port. Members 2-254
// each send an absence change every 3 s (spread evenly); member 1 watches
// what reaches it. Then member 255 floods absence changes, once at 20000 a
// second and once with sendmmsg batches as fast as one core sends, while the
// others go on. The server and the flood each have a core of their own. Printed: the
// share of the others' changes that reach the watcher and their delay (p99),
// what the server sends a second, the log's growth a second, and the rate at
// which the server holds back the flood.
//
// Usage: flood_bench [--smoke]     (as root: it makes network namespaces)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace tolvane::e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kMembers = 255;
constexpr unsigned kWatcher = 1;
constexpr unsigned kFlooder = 255;
constexpr double kChangeEvery = 3.0;  // seconds, for each calm member

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Pin(pid_t who, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(core), &set);
    sched_setaffinity(who, sizeof set, &set);
}

// The datagrams the server's namespace has sent, from its interfaces' counters.
unsigned long long SentByServer(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
    std::string line;
    unsigned long long total = 0;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || line.find("lo:") != std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(colon + 1));
        unsigned long long value = 0;
        for (int i = 0; i < 10 && (fields >> value); ++i) {
            if (i == 9) {
                total += value;  // transmitted packets
            }
        }
    }
    return total;
}

long long FileSize(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

// What reaches the watcher of the calm members' changes, by number, read on a
// thread of its own; every other member's socket is drained and counted.
class Watcher {
public:
    explicit Watcher(const std::vector<Peer>& members) : members_(members), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
        for (unsigned i = 0; i < members.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = i;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, members[i].Fd(), &event);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Watcher() {
        stop_ = true;
        thread_.join();
        close(epoll_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void Expect(unsigned number, Clock::time_point sent) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (sent_.size() <= number) {
            sent_.resize(number + 1);
            arrived_.resize(number + 1);
        }
        sent_[number] = sent;
    }
    // Of the changes numbered [from, to): how many reached the watcher, and the delays.
    std::pair<unsigned, std::vector<double>> Delivered(unsigned from, unsigned to) {
        const std::lock_guard<std::mutex> lock(mutex_);
        unsigned count = 0;
        std::vector<double> delays;
        for (unsigned i = from; i < to && i < arrived_.size(); ++i) {
            if (arrived_[i] != Clock::time_point{}) {
                ++count;
                delays.push_back(Seconds(arrived_[i] - sent_[i]) * 1000);
            }
        }
        return {count, delays};
    }

private:
    void Run() {
        std::array<epoll_event, 64> events{};
        std::array<char, 512> buffer{};
        while (!stop_) {
            const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
            for (int e = 0; e < ready; ++e) {
                const unsigned index = events[static_cast<std::size_t>(e)].data.u32;
                for (;;) {
                    const ssize_t got = recv(members_[index].Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (got <= 0) {
                        break;
                    }
                    if (index + 1 != kWatcher) {
                        continue;
                    }
                    const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
                    const std::size_t at = text.find("\r\nAbsence: c");
                    if (at == std::string_view::npos) {
                        continue;
                    }
                    const unsigned number = static_cast<unsigned>(std::strtoul(buffer.data() + at + 12, nullptr, 10));
                    const std::lock_guard<std::mutex> lock(mutex_);
                    if (number < arrived_.size() && arrived_[number] == Clock::time_point{}) {
                        arrived_[number] = Clock::now();
                    }
                }
            }
        }
    }
    const std::vector<Peer>& members_;
    int epoll_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> sent_;
    std::vector<Clock::time_point> arrived_;
    std::thread thread_;
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A number from tolvane-control's JSON status, or -1.
long long StatusNumber(const std::string& json, const std::string& name) {
    const std::size_t at = json.find("\"" + name + "\": ");
    return at == std::string::npos ? -1 : std::strtoll(json.c_str() + at + name.size() + 4, nullptr, 10);
}

struct Stretch {
    double seconds = 0;
    unsigned changes = 0;
    unsigned delivered = 0;
    double p99 = 0;
    double sentPerSecond = 0;
    double logPerSecond = 0;
    unsigned long long flood = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const double stretch = smoke ? 1.0 : 6.0;
    std::string why;
    auto hosts = TestHosts::Create(&why);
    if (!hosts) {
        std::fprintf(stderr, "flood_bench: %s\n", why.c_str());
        return 1;
    }
    const std::string stem = "/tmp/tolvane-flood-bench-" + std::to_string(getpid());
    const std::string logFile = stem + ".log";
    const std::string control = stem + ".control";
    // BENCH_RATE_LIMIT names another limit than the service's default.
    const char* limitChoice = std::getenv("BENCH_RATE_LIMIT");
    const std::string limit = limitChoice != nullptr ? limitChoice : "on";
    Program server(*hosts->server, {}, logFile,
                   {"systemd-socket-activate", "--datagram", "--listen=" + control, "--fdname=tolvane-control",
                    "--setenv=TOLVANE_RATE_LIMIT=" + limit, TOLVANE_SERVER_PATH});
    const auto status = [&] {
        Program ask(*hosts->server, {}, {}, {TOLVANE_CONTROL_PATH, "--socket", control, "--json", "status"});
        (void)ask.WaitExit(std::chrono::seconds(10));
        return ask.LogAfterQuiet(std::chrono::milliseconds(20));
    };
    for (int i = 0; i < 500 && access(control.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status().find("\"members\": 0") == std::string::npos) {
        std::fprintf(stderr, "flood_bench: the server does not answer at %s\n", control.c_str());
        return 1;
    }

    std::vector<Peer> members;
    for (unsigned n = 1; n <= kMembers; ++n) {
        members.emplace_back(*hosts->peers, PeerAddress(n), kDefaultPort);
    }
    const int big = 8 << 20;
    setsockopt(members[kWatcher - 1].Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    Watcher watcher(members);
    for (unsigned n = 1; n <= kMembers; ++n) {
        members[n - 1].SendTo(ServerAddress(), kDefaultPort, Announcement(1, "member" + std::to_string(n)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The calm members, one change each every 3 s, spread evenly.
    unsigned number = 0;
    const unsigned calm = kMembers - 2;
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kChangeEvery / calm));
    std::atomic<bool> flooding{false};
    std::atomic<bool> done{false};
    std::atomic<unsigned> floodRate{0};  // a second; 0 for as fast as it goes
    std::atomic<unsigned long long> flooded{0};
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    Pin(server.Pid(), static_cast<int>(cores > 1 ? cores - 1 : 0));
    std::thread flooder([&] {
        Pin(0, 0);
        const Peer from(*hosts->peers, PeerAddress(kFlooder), 0);
        constexpr unsigned kBatch = 64;
        const std::string text = Announcement(4, "member255", "flood") + '\0';
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDefaultPort);
        to.sin_addr.s_addr = ServerAddress();
        std::array<iovec, kBatch> pieces{};
        std::array<mmsghdr, kBatch> messages{};
        for (unsigned i = 0; i < kBatch; ++i) {
            pieces[i] = {const_cast<char*>(text.data()), text.size()};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        while (!done) {
            if (!flooding) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const unsigned rate = floodRate;
            const auto start = Clock::now();
            unsigned long long mine = 0;
            while (flooding) {
                if (rate != 0) {
                    // Paced: a batch of 16 at its moment.
                    std::this_thread::sleep_until(start + std::chrono::nanoseconds(mine * 1000000000ULL / rate));
                }
                const int sent = sendmmsg(from.Fd(), messages.data(), rate != 0 ? 16 : kBatch, 0);
                if (sent > 0) {
                    flooded += static_cast<unsigned long long>(sent);
                    mine += static_cast<unsigned long long>(sent);
                }
            }
        }
    });

    const auto run = [&](bool flood) {
        Stretch out;
        const unsigned first = number;
        const unsigned long long sentBefore = SentByServer(server.Pid());
        const long long logBefore = FileSize(logFile);
        const unsigned long long floodBefore = flooded;
        const auto start = Clock::now();
        flooding = flood;
        auto next = start;
        while (Clock::now() - start < std::chrono::duration<double>(stretch)) {
            const unsigned from = 2 + number % calm;
            const auto now = Clock::now();
            watcher.Expect(number, now);
            members[from - 1].SendTo(ServerAddress(), kDefaultPort,
                                     Announcement(4, "member" + std::to_string(from), "c" + std::to_string(number)));
            ++number;
            next += gap;
            std::this_thread::sleep_until(next);
        }
        flooding = false;
        out.seconds = Seconds(Clock::now() - start);
        out.flood = flooded - floodBefore;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        out.sentPerSecond = static_cast<double>(SentByServer(server.Pid()) - sentBefore) / out.seconds;
        out.logPerSecond = static_cast<double>(FileSize(logFile) - logBefore) / out.seconds;
        out.changes = number - first;
        const auto [count, delays] = watcher.Delivered(first, number);
        out.delivered = count;
        out.p99 = Percentile(delays, 0.99);
        return out;
    };
    const auto line = [](const char* what, const Stretch& s) {
        std::printf("%-7s the others' changes at the watcher %u of %u (%.1f%%), p99 %.2f ms; the server sends "
                    "%.0f datagrams/s; the log grows %.2f MB/s\n",
                    what, s.delivered, s.changes, s.changes == 0 ? 0.0 : 100.0 * s.delivered / s.changes, s.p99,
                    s.sentPerSecond, s.logPerSecond / 1e6);
    };
    std::printf("flood_bench: %u members, %u of them changing every %.0f s, for %.1f s each stretch; "
                "TOLVANE_RATE_LIMIT=%s\n",
                kMembers, calm, kChangeEvery, stretch, limit.c_str());
    const Stretch quiet = run(false);
    line("calm:", quiet);
    for (const unsigned rate : {20000U, 0U}) {
        // Each flood from a bucket refilled: the same start as the first.
        std::this_thread::sleep_for(std::chrono::seconds(smoke ? 1 : 31));
        const std::string before = status();
        floodRate = rate;
        const Stretch loud = run(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        members[1].SendTo(ServerAddress(), kDefaultPort, Announcement(4, "member2", "after"));  // the last count
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string after = status();
        const long long heldBack =
            StatusNumber(after, "announcements_limited") - StatusNumber(before, "announcements_limited");
        const long long drops = StatusNumber(after, "receive_drops") - StatusNumber(before, "receive_drops");
        line("flood:", loud);
        std::printf("        one member sent %.0f datagrams/s (%s); the server held back %.0f/s, the kernel "
                    "dropped %.0f/s before the server; output %.2fx calm, log %.2fx calm\n",
                    static_cast<double>(loud.flood) / loud.seconds, rate != 0 ? "paced" : "sendmmsg, one core",
                    static_cast<double>(heldBack) / loud.seconds, static_cast<double>(drops) / loud.seconds,
                    loud.sentPerSecond / std::max(quiet.sentPerSecond, 1.0),
                    loud.logPerSecond / std::max(quiet.logPerSecond, 1.0));
    }
    done = true;
    flooder.join();
    server.Stop();
    std::remove(logFile.c_str());
    return 0;
}
