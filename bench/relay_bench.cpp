// The relay end to end, against the kernel's own ceiling in the same run.
//
// The server runs in one network namespace with its log going to a file, as
// in production; 255 peers at 198.18.1.1-255 in another, each socket drained
// by one polling thread. After 255 joins with 63-character names, members send
// absence changes with 63-character notes, round robin, with a bounded window
// outstanding. An announcement is complete when its notice reaches the peer in
// the highest slot, which is sent last. Interleaved with the server's rounds,
// one thread in the server's namespace sends the same 255 full-length
// datagrams with sendto each and with sendmmsg batches: the ceiling.
//
// Usage: relay_bench [--smoke]     (as root: it makes network namespaces)
//        BENCH_ALLOW="NETWORK..." relay_bench: the same through an allow-list
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace tolvane::e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kPeers = 255;
constexpr std::size_t kDatagramBytes = 243;  // a full-length notice and its NUL

// The server and the ceiling's sending thread run on the same core, and the
// driver on another, so that both senders meet the same conditions.
int senderCore = 1;
int driverCore = 0;

void Pin(pid_t who, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(core), &set);
    sched_setaffinity(who, sizeof set, &set);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Drains every peer socket and counts what arrives; remembers when the last
// peer (the highest slot) last received something.
class Receivers {
public:
    explicit Receivers(const std::vector<Peer>& peers) : peers_(peers), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
        for (unsigned i = 0; i < peers.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = i;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, peers[i].Fd(), &event);
        }
        counts_.assign(peers.size(), 0);
    }
    ~Receivers() { close(epoll_); }
    Receivers(const Receivers&) = delete;
    Receivers& operator=(const Receivers&) = delete;

    // Waits up to `timeoutMs` for something, then takes all that is there.
    void Poll(int timeoutMs) {
        std::array<epoll_event, 64> events{};
        const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeoutMs);
        for (int e = 0; e < ready; ++e) {
            const unsigned i = events[static_cast<std::size_t>(e)].data.u32;
            for (;;) {
                std::array<mmsghdr, 64> messages{};
                std::array<iovec, 64> pieces{};
                for (std::size_t m = 0; m < messages.size(); ++m) {
                    pieces[m] = {buffer_[m].data(), buffer_[m].size()};
                    messages[m].msg_hdr.msg_iov = &pieces[m];
                    messages[m].msg_hdr.msg_iovlen = 1;
                }
                const int got = recvmmsg(peers_[i].Fd(), messages.data(), messages.size(), MSG_DONTWAIT, nullptr);
                if (got <= 0) {
                    break;
                }
                counts_[i] += static_cast<unsigned long>(got);
                total_ += static_cast<unsigned long>(got);
                if (i == peers_.size() - 1) {
                    lastArrival_ = Clock::now();
                }
            }
        }
    }
    [[nodiscard]] unsigned long Count(unsigned i) const { return counts_[i]; }
    [[nodiscard]] unsigned long Last() const { return counts_.back(); }
    [[nodiscard]] unsigned long Total() const { return total_; }
    [[nodiscard]] Clock::time_point LastArrival() const { return lastArrival_; }

    // Takes whatever is still on the way, so that the next round starts clean.
    void Settle() {
        auto quietSince = Clock::now();
        unsigned long before = total_;
        while (Clock::now() - quietSince < std::chrono::milliseconds(50)) {
            Poll(5);
            if (total_ != before) {
                before = total_;
                quietSince = Clock::now();
            }
        }
    }

private:
    const std::vector<Peer>& peers_;
    int epoll_;
    std::vector<unsigned long> counts_;
    unsigned long total_ = 0;
    Clock::time_point lastArrival_{};
    std::array<std::array<char, 512>, 64> buffer_{};
};

struct CpuClock {
    pid_t pid;
    // utime + stime in clock ticks.
    [[nodiscard]] double Seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long utime = 0;
        unsigned long stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                utime = std::stoul(field);
            } else if (i == 15) {
                stime = std::stoul(field);
            }
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
};

struct RoundResult {
    double noticesPerSecond = 0;
    double announcementsPerSecond = 0;
    double serverBusy = 0;
};

std::string Note(unsigned i) {
    std::string note = std::to_string(i);
    return note + std::string(63 - note.size(), 'n');
}

// `count` absence changes from members round robin, at most `window` outstanding.
RoundResult ServerRound(std::vector<Peer>& senders, Receivers& receivers, unsigned count, unsigned window,
                        const CpuClock& cpu) {
    const unsigned long base = receivers.Last();
    const unsigned long totalBase = receivers.Total();
    const double cpuStart = cpu.Seconds();
    const auto start = Clock::now();
    unsigned sent = 0;
    const auto deadline = start + std::chrono::seconds(60);
    while (receivers.Last() - base < count && Clock::now() < deadline) {
        while (sent < count && sent - (receivers.Last() - base) < window) {
            Peer& from = senders[sent % kPeers];
            from.SendTo(ServerAddress(), kDefaultPort,
                        Announcement(4, std::string(63, static_cast<char>('a' + sent % 26)), Note(sent)));
            ++sent;
        }
        receivers.Poll(1);
    }
    const double elapsed = Seconds(receivers.LastArrival() - start);
    const double busy = (cpu.Seconds() - cpuStart) / elapsed;
    receivers.Settle();
    RoundResult result;
    result.noticesPerSecond = static_cast<double>(receivers.Total() - totalBase) / elapsed;
    result.announcementsPerSecond = static_cast<double>(receivers.Last() - base) / elapsed;
    result.serverBusy = busy;
    return result;
}

// The same 255 full-length datagrams, one to each peer, ready for sendmmsg.
struct CeilingBatch {
    std::string payload = std::string(kDatagramBytes, 'x');
    std::array<sockaddr_in, kPeers> to{};
    std::array<iovec, kPeers> pieces{};
    std::array<mmsghdr, kPeers> messages{};

    CeilingBatch() {
        for (unsigned i = 0; i < kPeers; ++i) {
            to[i].sin_family = AF_INET;
            to[i].sin_port = htons(kDefaultPort);
            to[i].sin_addr.s_addr = PeerAddress(i + 1);
            pieces[i] = {payload.data(), payload.size()};
            messages[i].msg_hdr.msg_name = &to[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }
    CeilingBatch(const CeilingBatch&) = delete;
    CeilingBatch& operator=(const CeilingBatch&) = delete;

    void SendEach(int fd) const {
        for (unsigned i = 0; i < kPeers; ++i) {
            sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to[i]), sizeof to[i]);
        }
    }
    void SendBatch(int fd) { sendmmsg(fd, messages.data(), kPeers, 0); }
};

// The ceiling: `rounds` rounds of the same 255 full-length datagrams, from one
// thread in the server's namespace, with one sendto each or one sendmmsg per round.
double CeilingRound(const Peer& sender, Receivers& receivers, unsigned rounds, bool batched) {
    CeilingBatch batch;
    const unsigned long base = receivers.Last();
    const unsigned long totalBase = receivers.Total();
    const auto start = Clock::now();
    std::thread blaster([&] {
        Pin(0, senderCore);
        for (unsigned r = 0; r < rounds; ++r) {
            // The same window as the server's rounds keeps queues short.
            while (r - (receivers.Last() - base) > 4) {
                std::this_thread::yield();
            }
            if (batched) {
                batch.SendBatch(sender.Fd());
            } else {
                batch.SendEach(sender.Fd());
            }
        }
    });
    const auto deadline = start + std::chrono::seconds(60);
    while (receivers.Last() - base < rounds && Clock::now() < deadline) {
        receivers.Poll(1);
    }
    blaster.join();
    const double elapsed = Seconds(receivers.LastArrival() - start);
    receivers.Settle();
    return static_cast<double>(receivers.Total() - totalBase) / elapsed;
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

std::string Field(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "?";
}

long Kilobytes(const std::string& file, const std::string& name) {
    const std::string value = Field(file, name);
    return value == "?" ? -1 : std::stol(value);
}

unsigned long LastAllocationCount(const std::string& report) {
    std::ifstream in(report);
    unsigned long value = 0;
    unsigned long last = 0;
    while (in >> value) {
        last = value;
    }
    return last;
}

unsigned long AllocationsNow(pid_t pid, const std::string& report, unsigned reports) {
    kill(pid, SIGUSR1);
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(report);
        unsigned lines = 0;
        std::string line;
        while (std::getline(in, line)) {
            ++lines;
        }
        if (lines >= reports) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return LastAllocationCount(report);
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const unsigned announcements = smoke ? 200 : 2000;
    const unsigned repeats = smoke ? 1 : 5;
    const unsigned latencySamples = smoke ? 50 : 500;
    const unsigned window = 4;

    std::string why;
    auto hosts = TestHosts::Create(&why);
    if (!hosts) {
        std::fprintf(stderr, "relay_bench: %s\n", why.c_str());
        return 1;
    }
    const std::string stem = "/tmp/tolvane-bench-" + std::to_string(getpid());
    // BENCH_LOG names another log file (/dev/null, say, to see what the log costs).
    const char* logChoice = std::getenv("BENCH_LOG");
    const std::string logFile = logChoice != nullptr ? std::string(logChoice) : stem + ".log";
    const std::string allocReport = stem + ".alloc";
    setenv("LD_PRELOAD", TOLVANE_ALLOC_SHIM, 1);
    setenv("TOLVANE_ALLOC_REPORT", allocReport.c_str(), 1);
    // The server is handed a control socket, as under systemd, so that the
    // figures are those of its loop with the control socket in its poll set.
    // systemd-socket-activate becomes the server at the first request.
    const std::string control = stem + ".control";
    // It hands its child only the variables named here.
    // BENCH_ALLOW gives the server an allow-list (TOLVANE_ALLOW), to see what it costs.
    std::vector<std::string> activate = {"systemd-socket-activate", "--datagram", "--listen=" + control,
                                         "--fdname=tolvane-control",
                                         std::string("--setenv=LD_PRELOAD=") + TOLVANE_ALLOC_SHIM,
                                         "--setenv=TOLVANE_ALLOC_REPORT=" + allocReport};
    if (const char* allow = std::getenv("BENCH_ALLOW"); allow != nullptr) {
        activate.push_back(std::string("--setenv=TOLVANE_ALLOW=") + allow);
        std::printf("allow-list: %s\n", allow);
    }
    activate.emplace_back(TOLVANE_SERVER_PATH);
    Program server(*hosts->server, {}, logFile, activate);
    unsetenv("LD_PRELOAD");
    for (int i = 0; i < 500 && access(control.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        const int asker = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        control.copy(to.sun_path, sizeof to.sun_path - 1);
        if (sendto(asker, "status", 6, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            std::fprintf(stderr, "relay_bench: no control socket at %s\n", control.c_str());
            return 1;
        }
        close(asker);
    }
    // The banner says the server is up (after the activator's own line).
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(logFile);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("Tolvane Server ") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const CpuClock cpu{server.Pid()};
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    senderCore = static_cast<int>(cores > 1 ? cores - 1 : 0);
    Pin(server.Pid(), senderCore);
    Pin(0, driverCore);
    const unsigned long allocationsAtStart = AllocationsNow(server.Pid(), allocReport, 1);

    std::vector<Peer> peers;
    for (unsigned n = 1; n <= kPeers; ++n) {
        peers.emplace_back(*hosts->peers, PeerAddress(n), kDefaultPort);
    }
    Receivers receivers(peers);
    for (unsigned n = 1; n <= kPeers; ++n) {
        peers[n - 1].SendTo(ServerAddress(), kDefaultPort, Announcement(1, std::string(63, 'j'), "joining"));
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (receivers.Count(n - 1) == 0 && Clock::now() < deadline) {
            receivers.Poll(1);
        }
        if (receivers.Count(n - 1) == 0) {
            std::fprintf(stderr, "relay_bench: join %u never came back\n", n);
            return 1;
        }
    }
    receivers.Settle();

    // Bound like the server's socket, to every interface, at a port of its own.
    const Peer ceilingSocket(*hosts->server, 0, kDefaultPort + 1);
    std::vector<double> server_rates;
    std::vector<double> announcement_rates;
    std::vector<double> busy;
    std::vector<double> sendto_rates;
    std::vector<double> sendmmsg_rates;
    unsigned long served = 0;
    for (unsigned r = 0; r < repeats; ++r) {
        const RoundResult round = ServerRound(peers, receivers, announcements, window, cpu);
        served += announcements;
        server_rates.push_back(round.noticesPerSecond);
        announcement_rates.push_back(round.announcementsPerSecond);
        busy.push_back(round.serverBusy);
        sendto_rates.push_back(CeilingRound(ceilingSocket, receivers, announcements, false));
        sendmmsg_rates.push_back(CeilingRound(ceilingSocket, receivers, announcements, true));
    }
    while (served < 10000 && !smoke) {
        ServerRound(peers, receivers, 1000, window, cpu);
        served += 1000;
    }
    const unsigned long allocationsAfter = AllocationsNow(server.Pid(), allocReport, 2);

    // Latency, window 1: one announcement, until its last notice arrives.
    std::vector<double> latency;
    std::vector<double> ceilingLatency;
    for (unsigned i = 0; i < latencySamples; ++i) {
        const unsigned long before = receivers.Last();
        const auto start = Clock::now();
        peers[i % kPeers].SendTo(ServerAddress(), kDefaultPort, Announcement(4, std::string(63, 'l'), Note(i)));
        while (receivers.Last() == before && Clock::now() - start < std::chrono::seconds(2)) {
            receivers.Poll(0);
        }
        latency.push_back(Seconds(receivers.LastArrival() - start) * 1e6);
        receivers.Settle();
    }
    // The ceiling's 255 sends, from a thread that waits on the sender's core
    // for its cue, while the driver drains as it does for the server.
    CeilingBatch batch;
    std::atomic<unsigned> cue{0};
    std::atomic<bool> finished{false};
    std::thread sender([&] {
        Pin(0, senderCore);
        unsigned seen = 0;
        while (!finished.load()) {
            if (cue.load() != seen) {
                ++seen;
                batch.SendBatch(ceilingSocket.Fd());
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (unsigned i = 0; i < latencySamples; ++i) {
        const unsigned long before = receivers.Last();
        const auto start = Clock::now();
        cue.fetch_add(1);
        while (receivers.Last() == before && Clock::now() - start < std::chrono::seconds(2)) {
            receivers.Poll(0);
        }
        ceilingLatency.push_back(Seconds(receivers.LastArrival() - start) * 1e6);
        receivers.Settle();
    }
    finished.store(true);
    sender.join();

    // Churn: a member leaves (254 notices), then joins again (255 notices).
    double churnRate = 0;
    {
        const unsigned operations = smoke ? 100 : 2000;
        const unsigned long totalBase = receivers.Total();
        const unsigned long base = receivers.Last();
        const auto start = Clock::now();
        unsigned sent = 0;
        while (receivers.Last() - base < operations && Clock::now() - start < std::chrono::seconds(60)) {
            while (sent < operations && sent - (receivers.Last() - base) < 2) {
                const unsigned member = (sent / 2) % (kPeers - 1);  // never the last slot, which marks completion
                peers[member].SendTo(ServerAddress(), kDefaultPort,
                                     sent % 2 == 0 ? Announcement(2) : Announcement(1, std::string(63, 'r'), "back"));
                ++sent;
            }
            receivers.Poll(1);
        }
        churnRate = static_cast<double>(receivers.Total() - totalBase) / Seconds(receivers.LastArrival() - start);
        receivers.Settle();
    }

    const std::string status = "/proc/" + std::to_string(server.Pid()) + "/status";
    const std::string rollup = "/proc/" + std::to_string(server.Pid()) + "/smaps_rollup";
    const long peak = Kilobytes(status, "VmHWM");
    const long privateKb = Kilobytes(rollup, "Private_Clean") + Kilobytes(rollup, "Private_Dirty");
    const long sharedKb = Kilobytes(rollup, "Shared_Clean") + Kilobytes(rollup, "Shared_Dirty");

    const double serverRate = Median(server_rates);
    const double viaSendto = Median(sendto_rates);
    const double viaSendmmsg = Median(sendmmsg_rates);
    std::printf("relay (%u announcements x %u rounds, window %u, 255 members, log to a file)\n", announcements,
                repeats, window);
    std::printf("  server:            %9.0f notices/s  %7.0f announcements/s  (server busy %.0f%% of the window)\n",
                serverRate, Median(announcement_rates), Median(busy) * 100);
    std::printf("  ceiling, sendto:   %9.0f datagrams/s   server/ceiling %.2f\n", viaSendto, serverRate / viaSendto);
    std::printf("  ceiling, sendmmsg: %9.0f datagrams/s   server/ceiling %.2f\n", viaSendmmsg, serverRate / viaSendmmsg);
    std::printf("latency of a full relay, window 1 (%u samples)\n", latencySamples);
    std::printf("  server:            median %7.1f us  p99 %7.1f us\n", Median(latency), Percentile(latency, 0.99));
    std::printf("  ceiling, sendmmsg: median %7.1f us  p99 %7.1f us   server/ceiling (median) %.2f\n",
                Median(ceilingLatency), Percentile(ceilingLatency, 0.99), Median(latency) / Median(ceilingLatency));
    std::printf("churn (leaves and re-joins): %.0f notices/s\n", churnRate);
    std::printf("memory: peak resident %ld kB; now %ld kB private, %ld kB shared\n", peak, privateKb, sharedKb);
    std::printf("heap allocations after start-up while serving %lu announcements: %lu\n", served,
                allocationsAfter - allocationsAtStart);

    server.Stop();
    std::remove(logFile.c_str());
    std::remove(allocReport.c_str());
    std::remove(control.c_str());
    return 0;
}
