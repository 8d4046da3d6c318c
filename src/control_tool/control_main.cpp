// tolvane-control: asks a running server, on its control socket, who is on
// and what it has done, and forgets a member that vanished without a leave.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/shown_bytes.h"
#include "version.h"

namespace {

constexpr const char* kDefaultSocket = "/run/tolvane-server/control";
constexpr double kMaxTimeout = 3600;
constexpr int kUsage = 2;
constexpr int kNoServer = 3;

struct Options {
    std::string socket = kDefaultSocket;
    double timeout = 2;
    bool json = false;
    std::string command;
    std::string address;
};

void PrintUsage(FILE* to) {
    (void)std::fprintf(to,
                       "Usage: tolvane-control [--socket PATH] [--timeout SECONDS] [--json] status|members\n"
                       "       tolvane-control [--socket PATH] [--timeout SECONDS] forget ADDRESS\n"
                       "       tolvane-control [--socket PATH] [--timeout SECONDS] metrics\n"
                       "Asks the Tolvane presence server on its control socket (%s).\n"
                       "  status          version, port, start time, members and every counter\n"
                       "  members         one line per member: slot, address, name, note, last heard\n"
                       "  forget ADDRESS  frees the member's slot and relays its leave, as its own leave would\n"
                       "  metrics         the counters in Prometheus's text format\n"
                       "  --json          status and members as JSON\n"
                       "  --timeout       seconds to wait for the answer, above 0 and at most 3600 (2)\n"
                       "Exit status: 0 done, 1 the server answered with an error, 2 usage, 3 no answer.\n",
                       kDefaultSocket);
}

int Usage(const std::string& why) {
    (void)std::fprintf(stderr, "tolvane-control: %s\nTry tolvane-control --help for the usage.\n", why.c_str());
    return kUsage;
}

int ReadOptions(int argc, char** argv, Options& options) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            PrintUsage(stdout);
            std::exit(0);
        }
        if (word == "--version") {
            (void)std::printf("tolvane-control %s\n", tolvane::kVersion);
            std::exit(0);
        }
        if (word == "--json") {
            options.json = true;
        } else if (word == "--socket" || word == "--timeout") {
            if (i + 1 >= argc) {
                return Usage(std::string(word) + " needs a value");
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
                    return Usage("--timeout takes a number of seconds above 0 and at most 3600, not " +
                                 tolvane::ShownBytes(value));
                }
                options.timeout = seconds;
            }
        } else if (word.size() > 1 && word[0] == '-') {
            return Usage("unknown option " + tolvane::ShownBytes(word));
        } else {
            words.emplace_back(word);
        }
    }
    if (words.empty()) {
        return Usage("which request? status, members, forget ADDRESS or metrics");
    }
    options.command = words[0];
    const bool takesAddress = options.command == "forget";
    if (options.command != "status" && options.command != "members" && options.command != "metrics" &&
        !takesAddress) {
        return Usage("unknown request " + tolvane::ShownBytes(options.command));
    }
    if (takesAddress != (words.size() == 2) || words.size() > 2) {
        return Usage(takesAddress ? "forget takes one address" : options.command + " takes no argument");
    }
    if (takesAddress) {
        options.address = words[1];
    }
    if (options.json && options.command != "status" && options.command != "members") {
        return Usage("--json is for status and members");
    }
    if (options.socket.size() >= sizeof(sockaddr_un::sun_path)) {
        return Usage("the socket's path is too long");
    }
    return 0;
}

// Sends the request from an address of our own (so that the server can
// answer) and waits for the reply. Returns 0, or kNoServer with the reason.
int Ask(const Options& options, const std::string& request, std::string& reply, std::string& why) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    // An address of the kernel's choosing, in the abstract namespace.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof(sa_family_t)) != 0) {
        why = std::string("cannot make a socket: ") + std::strerror(errno);
        return kNoServer;
    }
    sockaddr_un server{};
    server.sun_family = AF_UNIX;
    options.socket.copy(server.sun_path, sizeof server.sun_path - 1);
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) <
        0) {
        why = "no server answers on " + tolvane::ShownBytes(options.socket) + ": " + std::strerror(errno) +
              (errno == ENOENT || errno == ECONNREFUSED ? " (is tolvane-server running?)" : "");
        close(fd);
        return kNoServer;
    }
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::ceil(options.timeout * 1000)));
    if (ready <= 0) {
        char seconds[32];
        (void)std::snprintf(seconds, sizeof seconds, "%g", options.timeout);
        why = "no answer from " + tolvane::ShownBytes(options.socket) + " within " + seconds + " s";
        close(fd);
        return kNoServer;
    }
    std::vector<char> buffer(std::size_t{128} * 1024);
    const ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
    close(fd);
    if (count < 0) {
        why = std::string("cannot read the answer: ") + std::strerror(errno);
        return kNoServer;
    }
    reply.assign(buffer.data(), static_cast<std::size_t>(count));
    return 0;
}

std::vector<std::string> Split(std::string_view text, char at) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(at, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The bytes a field of the reply carries in hexadecimal ("-" for none); a
// digit that is not one ends them.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) {
            break;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// A JSON string of raw bytes, each read as ISO-8859-1, so that any byte
// comes through and back.
std::string JsonString(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escaped[8];
            (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct Member {
    std::string slot, address, name, note;
    long long heardMsAgo = 0;
};

int PrintMembers(const std::vector<std::string>& lines, bool json) {
    std::vector<Member> members;
    for (const std::string& line : lines) {
        const std::vector<std::string> f = Split(line, ' ');
        if (f.size() == 6 && f[0] == "member") {
            members.push_back({f[1], f[2], FromHex(f[4]), FromHex(f[5]), std::strtoll(f[3].c_str(), nullptr, 10)});
        }
    }
    if (json) {
        std::string out = "{\"members\": [";
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member& m = members[i];
            char heard[32];
            (void)std::snprintf(heard, sizeof heard, "%.3f", static_cast<double>(m.heardMsAgo) / 1000);
            out += (i == 0 ? "" : ", ");
            out += "{\"slot\": " + m.slot + ", \"address\": " + JsonString(m.address) + ", \"name\": " +
                   JsonString(m.name) + ", \"note\": " + JsonString(m.note) + ", \"heard_seconds_ago\": " + heard +
                   "}";
        }
        (void)std::printf("%s]}\n", out.c_str());
        return 0;
    }
    (void)std::printf("%-4s  %-15s  %-20s  %-20s  %s\n", "SLOT", "ADDRESS", "NAME", "NOTE", "LAST HEARD");
    for (const Member& m : members) {
        (void)std::printf("%-4s  %-15s  %-20s  %-20s  %lld s ago\n", m.slot.c_str(), m.address.c_str(),
                          tolvane::ShownBytes(m.name).c_str(), tolvane::ShownBytes(m.note).c_str(),
                          m.heardMsAgo / 1000);
    }
    return 0;
}

struct Field {
    std::string name, value;
};

std::vector<Field> Fields(const std::vector<std::string>& lines) {
    std::vector<Field> fields;
    for (const std::string& line : lines) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) {
            fields.push_back({line.substr(0, space), line.substr(space + 1)});
        }
    }
    return fields;
}

std::string Value(const std::vector<Field>& fields, std::string_view name) {
    for (const Field& f : fields) {
        if (f.name == name) {
            return f.value;
        }
    }
    return "0";
}

int PrintStatus(const std::vector<std::string>& lines, bool json) {
    const std::vector<Field> fields = Fields(lines);
    if (json) {
        std::string out = "{";
        bool first = true;
        for (const Field& f : fields) {
            out += (first ? "" : ", ") + JsonString(f.name) + ": " + (f.name == "version" ? JsonString(f.value) : f.value);
            first = false;
        }
        (void)std::printf("%s}\n", out.c_str());
        return 0;
    }
    for (const Field& f : fields) {
        std::string shown = tolvane::ShownBytes(f.value);
        if (f.name == "start_time") {
            const std::time_t at = static_cast<std::time_t>(std::strtoll(f.value.c_str(), nullptr, 10));
            char when[64];
            std::tm utc{};
            if (gmtime_r(&at, &utc) != nullptr && std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc) > 0) {
                std::string dated = when;
                dated += " (";
                dated += shown;
                dated += ")";
                shown = dated;
            }
        }
        (void)std::printf("%-24s %s\n", f.name.c_str(), shown.c_str());
    }
    return 0;
}

void Metric(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

int PrintMetrics(const std::vector<std::string>& lines) {
    const std::vector<Field> f = Fields(lines);
    std::string out;
    // The series of one sample each: name, type, help, and the status field it shows.
    static constexpr const char* kSingle[][4] = {
        {"tolvane_members", "gauge", "Clients in the table.", "members"},
        {"tolvane_datagrams_received_total", "counter", "Datagrams received.", "datagrams_received"},
        {"tolvane_invalid_datagrams_total", "counter", "Datagrams without the protocol's tag.", "invalid_datagrams"},
        {"tolvane_notices_sent_total", "counter", "Notices sent.", "notices_sent"},
        {"tolvane_send_errors_total", "counter", "Notices that could not be sent.", "send_errors"},
        {"tolvane_receive_drops_total", "counter", "Datagrams the kernel dropped for a full receive queue.",
         "receive_drops"},
        {"tolvane_control_replies_dropped_total", "counter", "Control replies that could not go out at once.",
         "control_replies_dropped"},
        {"tolvane_start_time_seconds", "gauge", "When this run of the server began, in seconds since 1970.",
         "start_time"},
    };
    for (const auto& series : kSingle) {
        Metric(out, series[0], series[1], series[2]);
        out += std::string(series[0]) + " " + Value(f, series[3]) + "\n";
    }
    Metric(out, "tolvane_announcements_total", "counter", "Announcements carried out, by command.");
    for (const char* command : {"join", "leave", "absence"}) {
        out += std::string("tolvane_announcements_total{command=\"") + command + "\"} " +
               Value(f, std::string("announcements_") + command) + "\n";
    }
    Metric(out, "tolvane_rejected_total", "counter", "Announcements refused, by reason.");
    for (const char* reason : {"capacity", "not_member", "server_notice", "no_command"}) {
        out += std::string("tolvane_rejected_total{reason=\"") + reason + "\"} " +
               Value(f, std::string("rejected_") + reason) + "\n";
    }
    Metric(out, "tolvane_build_info", "gauge", "The server's version.");
    std::string version;
    for (const char c : Value(f, "version")) {
        version += (c == '\\' || c == '"') ? std::string("\\") + c : c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    out += "tolvane_build_info{version=\"" + version + "\"} 1\n";
    (void)std::fputs(out.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = ReadOptions(argc, argv, options); status != 0) {
        return status;
    }
    const std::string request =
        (options.command == "metrics" ? std::string("status") : options.command) +
        (options.address.empty() ? "" : " " + options.address) + "\n";
    std::string reply;
    std::string why;
    if (Ask(options, request, reply, why) != 0) {
        (void)std::fprintf(stderr, "tolvane-control: %s\n", why.c_str());
        return kNoServer;
    }
    std::vector<std::string> lines = Split(reply, '\n');
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    if (lines.empty() || lines[0] != "ok") {
        const std::string message = lines.empty() ? "an empty answer"
                                    : lines[0].rfind("error ", 0) == 0 ? lines[0].substr(6)
                                                                       : "an answer it cannot read";
        (void)std::fprintf(stderr, "tolvane-control: the server says: %s\n", tolvane::ShownBytes(message).c_str());
        return 1;
    }
    lines.erase(lines.begin());
    if (options.command == "members") {
        return PrintMembers(lines, options.json);
    }
    if (options.command == "status") {
        return PrintStatus(lines, options.json);
    }
    if (options.command == "metrics") {
        return PrintMetrics(lines);
    }
    for (const std::string& line : lines) {  // forget
        const std::vector<std::string> f = Split(line, ' ');
        if (f.size() == 3 && f[0] == "forgot") {
            (void)std::printf("forgot %s (%s): its leave went to the members that remain\n",
                              tolvane::ShownBytes(f[1]).c_str(), tolvane::ShownBytes(FromHex(f[2])).c_str());
        }
    }
    return 0;
}
