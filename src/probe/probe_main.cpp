// tolvane-probe: a diagnostic peer for operators. It joins a server from the
// host it runs on and waits for the server's answer, the notice of its own
// join. Interactively it then prints every notice it receives, sends an
// absence change for each line typed on standard input, and leaves on Ctrl-C
// or SIGTERM. With --check it joins, waits, leaves and prints one line in the
// monitoring-plugin convention.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "net/ipv4_address.h"
#include "probe/notice_reader.h"
#include "probe/welcome_reader.h"
#include "protocol/compose_announcement.h"
#include "protocol/notice_headers.h"
#include "protocol/white_space.h"
#include "protocol/command.h"
#include "shell/port_argument.h"
#include "version.h"

namespace {

using namespace tolvane;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int /*signal*/) { stopRequested = 1; }

constexpr const char* kUsage =
    "usage: tolvane-probe --server HOST --name NAME [--absence NOTE] [--port PORT] [--timeout SECONDS]\n"
    "                     [--welcome]\n"
    "       tolvane-probe --check --server HOST [--name NAME] [--port PORT] [--timeout SECONDS]\n"
    "                     [--warning SECONDS]\n"
    "       tolvane-probe --version | --help\n"
    "Joins the server at HOST (an IPv4 address or a host name) from this host and\n"
    "waits for its answer. Then it prints each notice it receives, sends an absence\n"
    "change for each line read from standard input (an empty line clears the note)\n"
    "and leaves on Ctrl-C or SIGTERM. With --check it joins, waits, leaves and prints\n"
    "one line for a monitoring system. It listens on the service port (default\n"
    "2427), since notices come to that port. With --welcome (a server with\n"
    "TOLVANE_WELCOME=on) it lists the members the server's welcome names.\n";

// Exit statuses. The monitoring-plugin ones are --check's.
constexpr int kExitAnswered = 0;
constexpr int kExitNoAnswer = 1;
constexpr int kExitUsage = 2;
constexpr int kCheckOk = 0;
constexpr int kCheckWarning = 1;
constexpr int kCheckCritical = 2;
constexpr int kCheckUnknown = 3;

struct Options {
    std::string serverText;
    in_addr server{};
    std::uint16_t port = 2427;
    std::string name;
    std::string note;
    double timeout = 3;
    double warning = -1;  // none
    bool check = false;
    bool welcome = false;
};

// What went wrong before the probe could ask anything, said the way its mode
// says things: a usage line interactively, an UNKNOWN line for a monitor.
int Refuse(const Options& options, const std::string& why) {
    if (options.check) {
        std::printf("TOLVANE UNKNOWN - %s\n", why.c_str());
        return kCheckUnknown;
    }
    std::fprintf(stderr, "tolvane-probe: %s\nTry tolvane-probe --help for the usage.\n", why.c_str());
    return kExitUsage;
}

// The server keeps a value's first word only, after any colons and spaces
// that follow the header's colon, cut at 63 characters: refuse what it would
// change, rather than show something else to everyone, or wait for a name
// that never comes back.
std::string Unacceptable(std::string_view what, std::string_view value) {
    if (value.size() > kMaxValueLength) {
        return "the " + std::string(what) + " is longer than " + std::to_string(kMaxValueLength) + " characters";
    }
    if (std::any_of(value.begin(), value.end(), IsSpace)) {
        return "the " + std::string(what) + " must be one word, without white space";
    }
    if (!value.empty() && value.front() == ':') {
        return "the " + std::string(what) + " must not begin with a colon, which the server drops";
    }
    return {};
}

// The longest wait either option may ask for: a day. Checked before any
// arithmetic, so that no deadline can overflow.
constexpr double kMaxSeconds = 86400;

// A decimal number of seconds from 0 to a day: "3", "0.5". Not "inf" or "nan".
bool ReadSeconds(const char* text, double& seconds) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 || value > kMaxSeconds ||
        std::strpbrk(text, "xXnN") != nullptr) {
        return false;
    }
    seconds = value;
    return true;
}

int Resolve(Options& options, std::string& why) {
    if (inet_pton(AF_INET, options.serverText.c_str(), &options.server) == 1) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(options.serverText.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        why = "cannot resolve " + probe::Escape(options.serverText) + " to an IPv4 address: " + gai_strerror(error);
        return -1;
    }
    options.server = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

// Returns -1 after an exit status has been decided (in `status`).
int ReadOptions(int argc, char** argv, Options& options, int& status) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--check") {
            options.check = true;  // known first: it decides how mistakes are told
        }
    }
    bool nameGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage, stdout);
            status = 0;
            return -1;
        }
        if (flag == "--version") {
            std::printf("tolvane-probe %s\n", kVersion);
            status = 0;
            return -1;
        }
        if (flag == "--check") {
            continue;
        }
        if (flag == "--welcome") {
            if (options.check) {
                status = Refuse(options, "--welcome is for the interactive probe, not --check");
                return -1;
            }
            options.welcome = true;
            continue;
        }
        const bool takesValue = flag == "--server" || flag == "--port" || flag == "--name" ||
                                flag == "--absence" || flag == "--timeout" || flag == "--warning";
        if (!takesValue) {
            status = Refuse(options, "unknown option " + probe::Escape(flag));
            return -1;
        }
        if (i + 1 >= argc) {
            status = Refuse(options, probe::Escape(flag) + " needs a value");
            return -1;
        }
        const char* value = argv[++i];
        if (flag == "--server") {
            options.serverText = value;
        } else if (flag == "--port") {
            options.port = ReadPortArgument(value);
        } else if (flag == "--name") {
            options.name = value;
            nameGiven = true;
        } else if (flag == "--absence") {
            options.note = value;
        } else if (flag == "--timeout") {
            if (!ReadSeconds(value, options.timeout) || options.timeout == 0) {
                status = Refuse(options, "--timeout takes a number of seconds above 0 and at most 86400 (a day), "
                                         "such as 3 or 0.5, not " + probe::Escape(value));
                return -1;
            }
        } else if (!ReadSeconds(value, options.warning)) {
            status = Refuse(options, "--warning takes a number of seconds from 0 to 86400 (a day), such as 0.5, "
                                     "not " + probe::Escape(value));
            return -1;
        }
    }
    if (options.serverText.empty()) {
        status = Refuse(options, "--server is required");
        return -1;
    }
    if (!nameGiven && options.check) {
        options.name = "tolvane-check";
    } else if (!nameGiven) {
        status = Refuse(options, "--name is required");
        return -1;
    }
    if (options.name.empty()) {
        status = Refuse(options, "the name must not be empty");
        return -1;
    }
    std::string why = Unacceptable("name", options.name);
    if (why.empty()) {
        why = Unacceptable("note", options.note);
    }
    if (!why.empty()) {
        status = Refuse(options, why);
        return -1;
    }
    // A name that does not resolve is no mistake of usage: no server can
    // answer at it, as when none answers at an address.
    if (Resolve(options, why) != 0) {
        if (options.check) {
            std::printf("TOLVANE UNKNOWN - %s\n", why.c_str());
            status = kCheckUnknown;
        } else {
            std::fprintf(stderr, "tolvane-probe: %s\n", why.c_str());
            status = kExitNoAnswer;
        }
        return -1;
    }
    return 0;
}

std::string Dotted(in_addr address) { return std::string(FormatAddress(address.s_addr).View()); }

// "192.0.2.10:2427", or "name (192.0.2.10):2427" for a host name.
std::string ServerShown(const Options& options) {
    const std::string dotted = Dotted(options.server);
    const std::string host =
        options.serverText == dotted ? dotted : probe::Escape(options.serverText) + " (" + dotted + ")";
    return host + ":" + std::to_string(options.port);
}

int Announce(int fd, const Options& options, Command command, const std::string& note) {
    char text[kMaxAnnouncementLength + 1];
    const int length = ComposeAnnouncement(text, sizeof text, command, options.name, note);
    if (length < 0) {
        return -1;  // not reached: names and notes were checked against the limits
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.port);
    to.sin_addr = options.server;
    // The NUL goes out too: every datagram of the protocol ends with one.
    return sendto(fd, text, static_cast<std::size_t>(length) + 1, 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) < 0
               ? -1
               : 0;
}

struct Datagram {
    std::string text;  // up to the first NUL
    sockaddr_in from{};
};

// Servers send from their own port, which is the service port; anything else
// is some other host's or program's.
bool FromAServer(const Datagram& datagram, const Options& options) {
    return ntohs(datagram.from.sin_port) == options.port;
}

// The server's answer to our join: the notice of it, addressed to the joiner
// it is about, with our name as the server keeps it.
bool IsOurJoin(const probe::NoticeView& notice, const Options& options) {
    std::int32_t command = 0;
    return notice.tagged && ReadCommand(notice.command, command) == 0 && command == CommandJoin &&
           !notice.to.empty() && notice.to == notice.fromAddress && notice.from == options.name;
}

void PrintDatagram(const Datagram& datagram, const Options& options) {
    const probe::NoticeView notice = probe::ReadNotice(datagram.text);
    if (!FromAServer(datagram, options)) {
        std::printf("not from a server (%s port %u): %s\n", Dotted(datagram.from.sin_addr).c_str(),
                    ntohs(datagram.from.sin_port), probe::Escape(datagram.text).c_str());
    } else if (!notice.tagged) {
        std::printf("not a notice: %s\n", probe::Escape(datagram.text).c_str());
    } else {
        std::printf("%s\n", probe::Describe(notice).c_str());
    }
    std::fflush(stdout);
}

int ReceiveOne(int fd, Datagram& out) {
    // Room for the largest UDP datagram, so that nothing shown is cut.
    static char bytes[65536];
    socklen_t length = sizeof out.from;
    const ssize_t count = recvfrom(fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&out.from), &length);
    if (count < 0) {
        return -1;
    }
    out.text.assign(bytes, strnlen(bytes, static_cast<std::size_t>(count)));
    return 0;
}

struct Answer {
    bool answered = false;
    double seconds = 0;
    std::string packetId;
    in_addr from{};
    probe::NoticeView notice;
};

// "1.4 ms" below a tenth of a second, "0.9 s" above.
std::string Duration(double seconds) {
    char text[32];
    if (seconds < 0.1) {
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    }
    return text;
}

void SayAnswered(const Answer& answer, const Options& options) {
    std::string line = "tolvane-probe: the server at " + ServerShown(options) + " answered in " +
                       Duration(answer.seconds) + " (packet " + probe::Escape(answer.packetId) + ")";
    if (answer.from.s_addr != options.server.s_addr) {
        line += ", from " + Dotted(answer.from);
    }
    std::fprintf(stderr, "%s; Ctrl-C leaves\n", line.c_str());
}

void SayNoAnswer(const Options& options) {
    std::fprintf(stderr,
                 "tolvane-probe: no answer from %s within %g s. Likely causes:\n"
                 "  - no server at that address and port;\n"
                 "  - a firewall or allow-list on the way;\n"
                 "  - a full table (255 members), which answers a join with nothing but a log line.\n",
                 ServerShown(options).c_str(), options.timeout);
}

// The time the join went out, and how long the answer may take from then:
// at most a day (kMaxSeconds), to the nanosecond.
struct Wait {
    Clock::time_point joined = Clock::now();
    Clock::time_point deadline;

    explicit Wait(double seconds)
        : deadline(joined + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}

    [[nodiscard]] bool Passed() const { return Clock::now() >= deadline; }

    // Waits for `watched` until the deadline, or without one when `timed` is
    // false. poll's result: 0 at the deadline, -1 on a signal.
    int Poll(pollfd* watched, nfds_t count, bool timed) const {
        if (!timed) {
            return ppoll(watched, count, nullptr, nullptr);
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return 0;
        }
        timespec span{};
        span.tv_sec = static_cast<time_t>(left / 1000000000);
        span.tv_nsec = static_cast<long>(left % 1000000000);
        return ppoll(watched, count, &span, nullptr);
    }
};

// Takes in what arrived; notes the answer when it is the one.
void Take(const Datagram& datagram, const Options& options, Clock::time_point joined, Answer& answer) {
    if (answer.answered || !FromAServer(datagram, options)) {
        return;
    }
    const probe::NoticeView notice = probe::ReadNotice(datagram.text);
    if (IsOurJoin(notice, options)) {
        answer.answered = true;
        answer.seconds = std::chrono::duration<double>(Clock::now() - joined).count();
        answer.packetId = notice.packetId;
        answer.from = datagram.from.sin_addr;
        answer.notice = notice;
    }
}

int Check(int fd, const Options& options) {
    const Wait timing(options.timeout);
    Answer answer;
    if (Announce(fd, options, CommandJoin, options.note) != 0) {
        std::printf("TOLVANE UNKNOWN - cannot send to %s: %s\n", ServerShown(options).c_str(), std::strerror(errno));
        return kCheckUnknown;
    }
    while (!answer.answered && stopRequested == 0 && !timing.Passed()) {
        pollfd watched{fd, POLLIN, 0};
        if (timing.Poll(&watched, 1, true) > 0) {
            Datagram datagram;
            if (ReceiveOne(fd, datagram) == 0) {
                Take(datagram, options, timing.joined, answer);
            }
        }
    }
    Announce(fd, options, CommandLeave, "");
    if (!answer.answered) {
        std::printf("TOLVANE CRITICAL - no answer from %s within %g s\n", ServerShown(options).c_str(),
                    options.timeout);
        return kCheckCritical;
    }
    const bool slow = options.warning >= 0 && answer.seconds > options.warning;
    std::string warn;
    if (options.warning >= 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", options.warning);
        warn = text;
    }
    std::string from;
    if (answer.from.s_addr != options.server.s_addr) {
        from = " from " + Dotted(answer.from);
    }
    std::printf("TOLVANE %s - %s answered in %s%s | time=%.6fs;%s;;0\n", slow ? "WARNING" : "OK",
                ServerShown(options).c_str(), Duration(answer.seconds).c_str(), from.c_str(), answer.seconds,
                warn.c_str());
    return slow ? kCheckWarning : kCheckOk;
}

// Waits for `watched` until `until`, as Wait::Poll does.
int PollUntil(pollfd* watched, nfds_t count, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    timespec span{};
    span.tv_sec = static_cast<time_t>(left / 1000000000);
    span.tv_nsec = static_cast<long>(left % 1000000000);
    return ppoll(watched, count, &span, nullptr);
}

// The welcome has ended: how many members it named.
void SayWelcome(const probe::WelcomeReader& welcome) {
    if (welcome.count == 0) {
        std::fprintf(stderr, "tolvane-probe: no welcome: no other member is on, or the server does not welcome "
                             "(TOLVANE_WELCOME)\n");
    } else {
        std::fprintf(stderr, "tolvane-probe: the welcome named %d member%s\n", welcome.count,
                     welcome.count == 1 ? "" : "s");
    }
}

int Interactive(int fd, const Options& options) {
    const Wait timing(options.timeout);
    if (Announce(fd, options, CommandJoin, options.note) != 0) {
        std::fprintf(stderr, "tolvane-probe: cannot send the join to %s: %s\n", ServerShown(options).c_str(),
                     std::strerror(errno));
        return kExitNoAnswer;
    }
    std::fprintf(stderr, "tolvane-probe: joining %s as %s\n", ServerShown(options).c_str(),
                 probe::Escape(options.name).c_str());

    Answer answer;
    probe::WelcomeReader welcome;
    pollfd watched[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    std::string typed;
    while (stopRequested == 0) {
        if (!answer.answered && timing.Passed()) {
            SayNoAnswer(options);
            break;
        }
        // Once answered, no deadline, but for the end of a welcome.
        const int ready = welcome.open ? PollUntil(watched, 2, welcome.until) : timing.Poll(watched, 2, !answer.answered);
        if (welcome.open && Clock::now() > welcome.until) {
            welcome.open = false;
            SayWelcome(welcome);
        }
        if (ready <= 0) {
            continue;  // the deadline, or a signal: the loop decides
        }
        if ((watched[0].revents & POLLIN) != 0) {
            Datagram datagram;
            if (ReceiveOne(fd, datagram) == 0) {
                const bool before = answer.answered;
                PrintDatagram(datagram, options);
                if (before && welcome.open && FromAServer(datagram, options)) {
                    const probe::NoticeView notice = probe::ReadNotice(datagram.text);
                    if (probe::NamedInWelcome(welcome, notice, Clock::now())) {
                        std::fprintf(stderr, "tolvane-probe: %s\n", probe::DescribeWelcomed(notice).c_str());
                    } else {
                        SayWelcome(welcome);
                    }
                }
                Take(datagram, options, timing.joined, answer);
                if (!before && answer.answered) {
                    SayAnswered(answer, options);
                    if (options.welcome) {
                        probe::ExpectWelcome(welcome, answer.notice, Clock::now());
                    }
                }
            }
        }
        if ((watched[1].revents & (POLLIN | POLLHUP)) != 0) {
            char chunk[256];
            const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
            if (count <= 0) {
                watched[1].fd = -1;  // end of input: keep listening until Ctrl-C
                continue;
            }
            typed.append(chunk, static_cast<std::size_t>(count));
            for (std::size_t end; (end = typed.find('\n')) != std::string::npos; typed.erase(0, end + 1)) {
                const std::string note = typed.substr(0, end);
                const std::string why = Unacceptable("note", note);
                if (!why.empty()) {
                    std::fprintf(stderr, "tolvane-probe: %s; not sent\n", why.c_str());
                } else {
                    Announce(fd, options, CommandAbsence, note);
                }
            }
        }
    }
    Announce(fd, options, CommandLeave, "");
    std::fprintf(stderr, "tolvane-probe: left\n");
    return answer.answered ? kExitAnswered : kExitNoAnswer;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = 0;
    if (ReadOptions(argc, argv, options, status) != 0) {
        return status;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const std::string why =
            errno == EADDRINUSE
                ? "UDP port " + std::to_string(options.port) +
                      " is in use on this host (a server running here?); notices come to that port, so run the "
                      "probe from another host"
                : "cannot listen on UDP port " + std::to_string(options.port) + ": " + std::strerror(errno);
        if (options.check) {
            std::printf("TOLVANE UNKNOWN - %s\n", why.c_str());
            return kCheckUnknown;
        }
        std::fprintf(stderr, "tolvane-probe: %s\n", why.c_str());
        return kExitNoAnswer;
    }

    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    return options.check ? Check(fd, options) : Interactive(fd, options);
}
