// tolvane-control: asks a running server, on its control socket, who is on
// and what it has done, and forgets a member that vanished without a leave.
#include <sys/un.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "control_tool/ask_server.h"
#include "control_tool/control_reply.h"
#include "control_tool/show_reply.h"
#include "log/program_output.h"
#include "net/allow_list.h"
#include "protocol/shown_bytes.h"
#include "version.h"

namespace {

using tolvane::control::Reply;
using tolvane::control::ReplyKind;

constexpr const char* kDefaultSocket = "/run/tolvane-server/control";
constexpr double kMaxTimeout = 3600;
constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr int kNoServer = 3;
constexpr int kUnreadable = 4;

struct Options {
    std::string socket = kDefaultSocket;
    double timeout = 2;
    bool json = false;
    std::string command;
    std::string address;  // or the rate limit
};

void PrintUsage(FILE* to) {
    (void)std::fprintf(to,
                       "Usage: tolvane-control [--socket PATH] [--timeout SECONDS] [--json] status|members\n"
                       "       tolvane-control [--socket PATH] [--timeout SECONDS] forget ADDRESS\n"
                       "       tolvane-control [--socket PATH] [--timeout SECONDS] metrics\n"
                       "       tolvane-control [--socket PATH] [--timeout SECONDS] rate-limit LIMIT\n"
                       "       tolvane-control [--socket PATH] [--timeout SECONDS] allow NETWORK...|everyone\n"
                       "Asks the Tolvane presence server on its control socket (%s).\n"
                       "  status          versions, port, since when it is up, what its start restored,\n"
                       "                  members, and every counter since that start\n"
                       "  members         one line per member: slot, address, name, note, last heard\n"
                       "  forget ADDRESS  frees the member's slot and relays its leave, as its own leave would\n"
                       "  rate-limit LIMIT  puts a rate limit per source in force until the next start:\n"
                       "                  off, on, N/s or N/s,B (N a second, bursts of B)\n"
                       "  metrics         the counters in Prometheus's text format; tolvane_up 0 alone\n"
                       "                  when no server answers\n"
                       "  allow NETWORK...  the networks (198.18.0.0/15) the running server takes\n"
                       "                  datagrams from, until it stops (what a reload does with\n"
                       "                  TOLVANE_ALLOW); members outside are forgotten; everyone: all\n"
                       "  --json          status and members as JSON\n"
                       "  --timeout       seconds to wait for the answer, above 0 and at most 3600 (2)\n"
                       "Exit status: 0 done, 1 the server answered with an error, 2 usage, 3 no answer\n"
                       "or the output cannot be written, 4 an answer that cannot be read.\n",
                       kDefaultSocket);
}

int Usage(const std::string& why) {
    (void)std::fprintf(stderr, "tolvane-control: %s\nTry tolvane-control --help for the usage.\n", why.c_str());
    return kUsage;
}

// Ends the reading of the options: the program exits with `code`.
int End(int& status, int code) {
    status = code;
    return -1;
}

// 0 to go on, or -1 when the program ends at once with `status`.
int ReadOptions(int argc, char** argv, Options& options, int& status) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            PrintUsage(stdout);
            return End(status, 0);
        }
        if (word == "--version") {
            (void)std::printf("tolvane-control %s (protocol %s)\n", tolvane::kPackageVersion, tolvane::kVersion);
            return End(status, 0);
        }
        if (word == "--json") {
            options.json = true;
        } else if (word == "--socket" || word == "--timeout") {
            if (i + 1 >= argc) {
                return End(status, Usage(std::string(word) + " needs a value"));
            }
            const char* value = argv[++i];
            if (word == "--socket") {
                options.socket = value;
            } else {
                char* end = nullptr;
                errno = 0;
                const double seconds = std::strtod(value, &end);
                if (end == value || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds <= 0 ||
                    seconds > kMaxTimeout || std::strpbrk(value, "xXnN") != nullptr) {
                    return End(status, Usage("--timeout takes a number of seconds above 0 and at most 3600, not " +
                                             tolvane::ShownBytes(value)));
                }
                options.timeout = seconds;
            }
        } else if (word.size() > 1 && word[0] == '-') {
            return End(status, Usage("unknown option " + tolvane::ShownBytes(word)));
        } else {
            words.emplace_back(word);
        }
    }
    if (words.empty()) {
        return End(status, Usage("which request? status, members, forget ADDRESS, rate-limit LIMIT, metrics or "
                                 "allow NETWORK..."));
    }
    options.command = words[0];
    const bool takesAddress = options.command == "forget" || options.command == "rate-limit";
    const bool takesNetworks = options.command == "allow";
    if (options.command != "status" && options.command != "members" && options.command != "metrics" &&
        !takesAddress && !takesNetworks) {
        return End(status, Usage("unknown request " + tolvane::ShownBytes(options.command)));
    }
    if (takesNetworks) {
        if (words.size() < 2) {
            return End(status, Usage("allow takes the networks, or everyone"));
        }
        // One request of the list as the setting gives it; the server checks it.
        for (std::size_t i = 1; i < words.size(); ++i) {
            options.address += (i == 1 ? "" : " ") + words[i];
        }
        if (options.address.size() > tolvane::kMaxAllowText) {
            return End(status, Usage("the allow-list is too long"));
        }
    } else if (takesAddress != (words.size() == 2) || words.size() > 2) {
        return End(status, Usage(takesAddress ? options.command + (options.command == "forget" ? " takes one address" : " takes one limit")
                                              : options.command + " takes no argument"));
    }
    if (takesAddress) {
        options.address = words[1];
    }
    if (options.json && options.command != "status" && options.command != "members") {
        return End(status, Usage("--json is for status and members"));
    }
    if (options.socket.size() >= sizeof(sockaddr_un::sun_path)) {
        return End(status, Usage("the socket's path is too long"));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tolvane::CheckOutputAtExit("tolvane-control");
    Options options;
    if (int status = 0; ReadOptions(argc, argv, options, status) != 0) {
        return status;
    }
    const std::string request = (options.command == "metrics" ? std::string("status") : options.command) +
                                (options.address.empty() ? "" : " " + options.address);
    std::string bytes;
    std::string why;
    const int asked = tolvane::control::AskServer(options.socket, options.timeout, request + "\n", bytes, why);
    Reply reply;
    if (asked == 0) {
        reply = tolvane::control::ReadReply(request, bytes);
    } else {
        reply.kind = ReplyKind::Unreadable;
        reply.message = why;
    }
    const bool metrics = options.command == "metrics";
    if (asked != 0 || reply.kind != ReplyKind::Ok) {
        // What the metrics say with nothing to show: the server is not up.
        if (metrics) {
            (void)std::fputs(tolvane::control::MetricsText(nullptr).c_str(), stdout);
        }
        if (asked < 0) {
            (void)std::fprintf(stderr, "tolvane-control: %s\n", why.c_str());
            return kNoServer;
        }
        if (reply.kind == ReplyKind::Error) {
            (void)std::fprintf(stderr, "tolvane-control: the server says: %s\n",
                               tolvane::ShownBytes(reply.message).c_str());
            return kRefused;
        }
        (void)std::fprintf(stderr, "tolvane-control: the server's answer cannot be read: %s\n",
                           tolvane::ShownBytes(reply.message).c_str());
        return kUnreadable;
    }
    std::string out;
    if (options.command == "status") {
        out = options.json ? tolvane::control::StatusJson(reply.status) : tolvane::control::StatusText(reply.status);
    } else if (options.command == "members") {
        out = options.json ? tolvane::control::MembersJson(reply.members)
                           : tolvane::control::MembersText(reply.members);
    } else if (metrics) {
        out = tolvane::control::MetricsText(&reply.status);
    } else if (options.command == "rate-limit") {
        out = "rate limit per source now " + reply.rateLimit + " (until the next start)\n";
    } else if (options.command == "allow") {
        out = reply.networks == 0 ? std::string("allowed: everyone\n")
                                  : "allowed: " + std::to_string(reply.networks) + " network" +
                                        (reply.networks == 1 ? "" : "s") + "\n";
        for (const tolvane::control::MemberRecord& member : reply.members) {
            out += "forgot " + member.address + " (" + tolvane::ShownBytes(member.name) +
                   "): outside the allow-list; its leave went to the members that remain\n";
        }
    } else {
        out = "forgot " + tolvane::ShownBytes(options.address) + " (" + tolvane::ShownBytes(reply.forgotName) +
              "): its leave went to the members that remain\n";
    }
    (void)std::fputs(out.c_str(), stdout);
    return 0;
}
