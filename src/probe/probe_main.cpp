// tolvane-probe: a diagnostic peer for operators. It joins a server from the
// host it runs on, prints every notice it receives, sends an absence change
// for each line typed on standard input, and leaves on Ctrl-C or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "probe/notice_reader.h"
#include "protocol/compose_announcement.h"
#include "protocol/notice_headers.h"
#include "relay/command_value.h"
#include "shell/port_argument.h"

namespace {

using namespace tolvane;

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int /*signal*/) { stopRequested = 1; }

constexpr const char* kUsage =
    "usage: tolvane-probe --server ADDRESS --name NAME [--absence NOTE] [--port PORT]\n"
    "Joins the server from this host, prints each notice it receives, sends an\n"
    "absence change for each line read from standard input (an empty line clears\n"
    "the note), and leaves on Ctrl-C or SIGTERM. It listens on the service port\n"
    "(default 2427), since notices come to that port.\n";

struct Options {
    in_addr server{};
    std::uint16_t port = 2427;
    std::string name;
    std::string note;
};

// The server keeps a value's first word only, cut at 63 characters: refuse
// what it would change, rather than show something else to everyone.
bool Acceptable(std::string_view what, std::string_view value) {
    if (value.size() > kMaxValueLength) {
        std::fprintf(stderr, "tolvane-probe: the %.*s is longer than %zu characters\n",
                     static_cast<int>(what.size()), what.data(), kMaxValueLength);
        return false;
    }
    if (value.find_first_of(" \t\r\n\v\f") != std::string_view::npos) {
        std::fprintf(stderr, "tolvane-probe: the %.*s must be one word, without white space\n",
                     static_cast<int>(what.size()), what.data());
        return false;
    }
    return true;
}

int ReadOptions(int argc, char** argv, Options& options) {
    bool haveServer = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tolvane-probe: %s needs a value\n%s", argv[i], kUsage);
            return -1;
        }
        const char* value = argv[++i];
        if (flag == "--server") {
            if (inet_pton(AF_INET, value, &options.server) != 1) {
                std::fprintf(stderr, "tolvane-probe: not an IPv4 address: %s\n", value);
                return -1;
            }
            haveServer = true;
        } else if (flag == "--port") {
            options.port = ReadPortArgument(value);
        } else if (flag == "--name") {
            options.name = value;
        } else if (flag == "--absence") {
            options.note = value;
        } else {
            std::fprintf(stderr, "tolvane-probe: unknown option %s\n%s", argv[i - 1], kUsage);
            return -1;
        }
    }
    if (!haveServer || options.name.empty()) {
        std::fprintf(stderr, "tolvane-probe: --server and --name are required\n%s", kUsage);
        return -1;
    }
    return Acceptable("name", options.name) && Acceptable("note", options.note) ? 0 : -1;
}

int Announce(int fd, const Options& options, int command, const std::string& note) {
    char text[256];
    const int length = ComposeAnnouncement(text, sizeof text, command, options.name, note);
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

void PrintNotice(const char* bytes, std::size_t size) {
    const std::string_view text(bytes, strnlen(bytes, size));
    const probe::NoticeView notice = probe::ReadNotice(text);
    if (!notice.tagged) {
        std::printf("not a notice: %s\n", probe::Escape(text).c_str());
    } else {
        std::printf("%s\n", probe::Describe(notice).c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (ReadOptions(argc, argv, options) != 0) {
        return 2;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options.port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        if (errno == EADDRINUSE) {
            std::fprintf(stderr,
                         "tolvane-probe: UDP port %u is in use on this host (a server running here?); notices "
                         "come to that port, so run the probe from another host\n",
                         options.port);
        } else {
            std::fprintf(stderr, "tolvane-probe: cannot listen on UDP port %u: %s\n", options.port,
                         std::strerror(errno));
        }
        return 1;
    }

    struct sigaction stop {};
    stop.sa_handler = RequestStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    if (Announce(fd, options, CommandJoin, options.note) != 0) {
        std::fprintf(stderr, "tolvane-probe: cannot send the join: %s\n", std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "tolvane-probe: joined as %s; Ctrl-C leaves\n", options.name.c_str());

    pollfd watched[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    std::string typed;
    while (stopRequested == 0) {
        const int ready = poll(watched, 2, -1);
        if (ready < 0) {
            continue;  // a signal: the loop condition decides
        }
        if ((watched[0].revents & POLLIN) != 0) {
            char bytes[2048];
            const ssize_t count = recv(fd, bytes, sizeof bytes, 0);
            if (count >= 0) {
                PrintNotice(bytes, static_cast<std::size_t>(count));
            }
        }
        if ((watched[1].revents & (POLLIN | POLLHUP)) != 0) {
            char chunk[256];
            const ssize_t count = read(STDIN_FILENO, chunk, sizeof chunk);
            if (count <= 0) {
                watched[1].fd = -1;  // end of input: keep listening
                continue;
            }
            typed.append(chunk, static_cast<std::size_t>(count));
            for (std::size_t end; (end = typed.find('\n')) != std::string::npos; typed.erase(0, end + 1)) {
                const std::string note = typed.substr(0, end);
                if (Acceptable("note", note)) {
                    Announce(fd, options, CommandAbsence, note);
                }
            }
        }
    }
    Announce(fd, options, CommandLeave, "");
    std::fprintf(stderr, "tolvane-probe: left\n");
    return 0;
}
