// tolvane-control against a fake server that answers what a test tells it,
// and a forger, running as another user, that sends replies of its own to
// the client's address while it waits. No network is needed: the control
// socket is a local one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json_reader.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool UnderCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

struct Ran {
    int status = -1;  // -1: killed at the time limit
    std::string out;
    std::string err;
    double seconds = 0;
};

// tolvane-control, started now and read to its end by Finish().
class Client {
public:
    explicit Client(const std::vector<std::string>& arguments) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> words = {TOLVANE_CONTROL_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        started_ = Clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (pid_ > 0) {
            (void)Finish(1s);
        }
    }

    // Reads both outputs to their end and the exit status, within `limit`;
    // past it the client is killed.
    Ran Finish(std::chrono::milliseconds limit) {
        Ran ran;
        const Clock::time_point deadline = Clock::now() + limit;
        std::string* into[2] = {&ran.out, &ran.err};
        int fds[2] = {out_, err_};
        while (fds[0] >= 0 || fds[1] >= 0) {
            pollfd wait[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || poll(wait, 2, static_cast<int>(left)) <= 0) {
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i] >= 0 && wait[i].revents != 0) {
                    char buffer[4096];
                    const ssize_t count = read(fds[i], buffer, sizeof buffer);
                    if (count <= 0) {
                        close(fds[i]);
                        fds[i] = -1;
                    } else {
                        into[i]->append(buffer, static_cast<std::size_t>(count));
                    }
                }
            }
        }
        for (const int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
        out_ = err_ = -1;
        int status = 0;
        // Its outputs close a moment before it can be waited for.
        bool ended = waitpid(pid_, &status, WNOHANG) == pid_;
        while (!ended && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ran.status = -1;
        } else {
            ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pid_ = -1;
        ran.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        return ran;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    Clock::time_point started_;
};

// A datagram socket at a path, as the server's is, that answers only when told.
class FakeServer {
public:
    explicit FakeServer(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        path.copy(own.sun_path, sizeof own.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0;
        // Anyone may send to it, as the forger will need to reach the client.
        (void)chmod(path.c_str(), 0666);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer() {
        close(fd_);
        (void)unlink(path_.c_str());
    }
    [[nodiscard]] bool Bound() const { return bound_; }
    [[nodiscard]] int Fd() const { return fd_; }

    // The next request and who sent it, or nullopt after `limit`.
    std::optional<std::pair<std::string, sockaddr_un>> Receive(std::chrono::milliseconds limit) const {
        pollfd wait{fd_, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(limit.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[512];
        sockaddr_un from{};
        socklen_t length = sizeof from;
        const ssize_t count = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (count < 0) {
            return std::nullopt;
        }
        from_length_ = length;
        return std::make_pair(std::string(buffer, static_cast<std::size_t>(count)), from);
    }
    bool Send(const sockaddr_un& to, const std::string& bytes) const {
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), from_length_) ==
               static_cast<ssize_t>(bytes.size());
    }
    [[nodiscard]] socklen_t FromLength() const { return from_length_; }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    mutable socklen_t from_length_ = 0;
};

// A status reply that passes every check, field by field, so that a case
// can change one field and no other.
std::vector<std::pair<std::string, std::string>> GoodStatusFields() {
    return {{"protocol_version", "1.0.1"},  {"package_version", "1.1.0-1"},
            {"port", "2427"},               {"start_time", "1800000000"},
            {"up_seconds", "93784"},        {"start", "restored"},
            {"restored_members", "2"},      {"restored_packet_id", "4711"},
            {"start_why", "-"},             {"members", "2"},
            {"datagrams_received", "11"},   {"invalid_datagrams", "12"},
            {"announcements_join", "13"},   {"announcements_leave", "14"},
            {"announcements_absence", "15"}, {"rejected_capacity", "16"},
            {"rejected_not_member", "17"},  {"rejected_server_notice", "18"},
            {"rejected_no_command", "19"},  {"notices_sent", "20"},
            {"send_errors", "21"},          {"receive_drops", "22"},
            {"control_replies_dropped", "23"}, {"announcements_limited", "24"},
            {"datagrams_not_allowed", "25"},  {"rate_limit_per_second", "10"},
            {"rate_limit_burst", "300"}};
}

std::string Lines(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out = "ok\n";
    for (const auto& [name, value] : fields) {
        out.append(name).append(" ").append(value).append("\n");
    }
    return out;
}

std::string GoodStatus() { return Lines(GoodStatusFields()); }

// The good status with `name`'s value replaced by `value`.
std::string StatusWith(const std::string& name, const std::string& value) {
    auto fields = GoodStatusFields();
    for (auto& field : fields) {
        if (field.first == name) {
            field.second = value;
        }
    }
    return Lines(fields);
}

std::string StatusWithout(const std::string& name) {
    auto fields = GoodStatusFields();
    std::erase_if(fields, [&](const auto& field) { return field.first == name; });
    return Lines(fields);
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Runs `program` with `input` on its standard input; its exit status and output.
std::pair<int, std::string> Pipe(const std::string& program, const std::string& input) {
    char path[] = "/tmp/tolvane-control-check.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return {-1, "cannot make a file"};
    }
    const bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fd);
    std::string output;
    int status = -1;
    if (written) {
        FILE* out = popen((program + " < " + path + " 2>&1").c_str(), "r");  // NOLINT(cert-env33-c)
        if (out != nullptr) {
            char buffer[4096];
            std::size_t count = 0;
            while ((count = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
                output.append(buffer, count);
            }
            const int raw = pclose(out);
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
    }
    unlink(path);
    return {status, output};
}

// The whole output as JSON, in `value`.
::testing::AssertionResult ValidJson(const std::string& text, tolvane::e2e::JsonValue* value = nullptr) {
    tolvane::e2e::JsonValue parsed;
    std::string why;
    if (!tolvane::e2e::JsonReader::Read(text, parsed, why)) {
        return ::testing::AssertionFailure() << why << ":\n" << text;
    }
    if (value != nullptr) {
        *value = std::move(parsed);
    }
    return ::testing::AssertionSuccess();
}

std::string Hex(const std::string& bytes) {
    std::string hex;
    for (const char c : bytes) {
        char pair[3];
        (void)std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex;
}

// Prometheus's text format, version 0.0.4, line by line: HELP and TYPE
// comments, samples of a valid name with labels correctly quoted and a
// number, and a line feed at the end. promtool's own check of it runs too
// where it is installed (Debian's prometheus package, which .ci/run's
// machine has; README's fresh system need not).
::testing::AssertionResult ValidExposition(const std::string& text) {
    static const std::regex kHelp(R"(# HELP [a-zA-Z_:][a-zA-Z0-9_:]* [ -~]*)");
    static const std::regex kType(R"(# TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (counter|gauge|untyped))");
    static const std::regex kSample(
        R"([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? -?[0-9]+(\.[0-9]+)?)");
    if (text.empty() || text.back() != '\n') {
        return ::testing::AssertionFailure() << "no line feed at the end:\n" << text;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (!std::regex_match(line, kHelp) && !std::regex_match(line, kType) && !std::regex_match(line, kSample)) {
            return ::testing::AssertionFailure() << "not a line of the format: " << line << "\nin:\n" << text;
        }
        start = end + 1;
    }
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {  // NOLINT(cert-env33-c)
        const auto [status, output] = Pipe("promtool check metrics", text);
        if (status != 0) {
            return ::testing::AssertionFailure() << "promtool check metrics: " << output << "\n" << text;
        }
    }
    return ::testing::AssertionSuccess();
}

bool AllPrintable(const std::string& text) {
    return std::ranges::all_of(text, [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); });
}

const std::string kUpZero = "# HELP tolvane_up 1 when the server answered tolvane-control, 0 when it did not.\n"
                            "# TYPE tolvane_up gauge\ntolvane_up 0\n";

// The request tolvane-control sends for `arguments`.
std::string RequestOf(const std::vector<std::string>& arguments) {
    const std::string& command = arguments[arguments[0] == "--json" ? 1 : 0];
    if (command == "metrics") {
        return "status\n";
    }
    return command == "forget" ? "forget " + arguments[1] + "\n" : command + "\n";
}

class ControlToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tolvane-control-tool.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // The forger, as another user, must reach the fake server's socket.
        (void)chmod(folder_.c_str(), 0755);
        socket_ = folder_ + "/control";
    }
    void TearDown() override {
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }

    // The client with `arguments` against a fake server that answers
    // `reply` to the request `expected`; what it printed.
    Ran Exchange(const std::vector<std::string>& arguments, const std::string& expected, const std::string& reply) {
        const FakeServer server(socket_);
        EXPECT_TRUE(server.Bound());
        std::vector<std::string> words = {"--socket", socket_};
        words.insert(words.end(), arguments.begin(), arguments.end());
        Client client(words);
        const auto request = server.Receive(5s);
        EXPECT_TRUE(request.has_value());
        if (request) {
            EXPECT_EQ(request->first, expected);
            EXPECT_TRUE(server.Send(request->second, reply));
        }
        return client.Finish(10s);
    }

    std::string folder_;
    std::string socket_;
};

// The faults of a reply, each sent to every request that reads it: the
// client refuses the reply with status 4 and its own message, prints
// nothing of it, and metrics say only that the server is not up.
TEST_F(ControlToolTest, AReplyThatDoesNotParseIsRefusedWholeAndNothingOfItIsShown) {
    const std::vector<std::vector<std::string>> statusReaders = {{"status"}, {"--json", "status"}, {"metrics"}};
    const std::vector<std::vector<std::string>> membersReaders = {{"members"}, {"--json", "members"}};
    const std::vector<std::vector<std::string>> forgetReaders = {{"forget", "198.18.1.2"}};
    const std::string member = "member 0 198.18.1.2 1500 616c696365 - 0 - 0 0 0 0\n";
    const struct {
        const char* what;
        const std::vector<std::vector<std::string>>* readers;
        std::string reply;
        const char* why = "";  // a part of the client's reason, where the reply could pass for another fault
    } cases[] = {
        // The replies a fake server sent when the client printed what came.
        {"006f6b0a0120", &statusReaders, FromHex("6f6b0a0120")},
        {"016f6b0a6d656d626572200120202020", &membersReaders, FromHex("6f6b0a6d656d626572200120202020")},
        {"046f6b0a6120", &statusReaders, FromHex("6f6b0a6120")},
        {"056f6b0a6d656d6265722020202020", &membersReaders, FromHex("6f6b0a6d656d6265722020202020")},
        {"026f6b0a6d656d626572732001", &statusReaders, FromHex("6f6b0a6d656d626572732001")},
        {"a reply ending in 2078", &statusReaders, StatusWith("members", "x")},
        // The same, ended by a line feed, so that the field checks see them.
        {"a raw byte for a name", &statusReaders, FromHex("6f6b0a01200a")},
        {"a raw slot", &membersReaders, FromHex("6f6b0a6d656d6265722001202020200a")},
        {"a name and no value", &statusReaders, "ok\na \n"},
        {"empty fields", &membersReaders, "ok\nmember      0 - 0 0 0 0\n"},
        {"a raw byte for a value", &statusReaders, StatusWith("members", "\x01")},
        // Numbers are digits alone, in range.
        {"a sign", &statusReaders, StatusWith("notices_sent", "-1")},
        {"a plus", &statusReaders, StatusWith("notices_sent", "+1")},
        {"a leading zero", &statusReaders, StatusWith("notices_sent", "07")},
        {"a fraction", &statusReaders, StatusWith("notices_sent", "1.5")},
        {"an exponent", &statusReaders, StatusWith("notices_sent", "1e3")},
        {"twenty digits", &statusReaders, StatusWith("notices_sent", "18446744073709551616")},
        {"a count past 2^63", &statusReaders, StatusWith("notices_sent", "9223372036854775808")},
        {"a port past 65535", &statusReaders, StatusWith("port", "65536")},
        {"more members than slots", &statusReaders, StatusWith("members", "256")},
        {"a Packet-Id past 65535", &statusReaders, StatusWith("restored_packet_id", "65536")},
        {"an empty value", &statusReaders, StatusWith("members", "")},
        // Versions are letters, digits and . + ~ : - alone.
        {"a quote in a version", &statusReaders, StatusWith("package_version", "1.1\"x")},
        {"a label's end in a version", &statusReaders, StatusWith("package_version", "1.1\"} 1\nfake 1")},
        {"a backslash in a version", &statusReaders, StatusWith("protocol_version", "1\\0")},
        {"a brace in a version", &statusReaders, StatusWith("package_version", "1}")},
        {"a high byte in a version", &statusReaders, StatusWith("package_version", "1\xff")},
        // Every field once: none missing, none twice, none unknown.
        {"no counter", &statusReaders, StatusWithout("receive_drops")},
        {"no version", &statusReaders, StatusWithout("package_version")},
        {"a field twice", &statusReaders, GoodStatus() + "members 3\n"},
        {"an unknown field", &statusReaders, GoodStatus() + "mood 1\n"},
        {"two values", &statusReaders, StatusWith("members", "2 3")},
        {"no value at all", &statusReaders, GoodStatus() + "members\n"},
        {"a start of no kind", &statusReaders, StatusWith("start", "reborn")},
        {"a reason not in hexadecimal", &statusReaders, StatusWith("start_why", "\x1b[2J")},
        {"a reason of odd length", &statusReaders, StatusWith("start_why", "616")},
        {"a reason in uppercase hexadecimal", &statusReaders, StatusWith("start_why", "4A")},
        // A reply as a whole.
        {"an empty reply", &statusReaders, ""},
        {"no line feed at the end", &statusReaders, GoodStatus().substr(0, GoodStatus().size() - 1)},
        {"neither ok nor error", &statusReaders, "okay\n"},
        {"carriage returns", &statusReaders, "ok\r\n"},
        {"an error with more after it", &statusReaders, "error no\nmembers 1\n"},
        {"an empty error", &statusReaders, "error \n"},
        {"nothing after ok", &statusReaders, "ok\n"},
        {"an answer longer than any reply", &statusReaders, GoodStatus() + std::string(std::size_t{140} * 1024, 'x'),
         "longer than any reply"},
        // Members.
        {"a slot past the table", &membersReaders, "ok\nmember 255 198.18.1.2 0 61 - 0 - 0 0 0 0\n"},
        {"slots out of order", &membersReaders, "ok\n" + member + "member 0 198.18.1.3 0 62 - 0 - 0 0 0 0\n"},
        {"an address of three parts", &membersReaders, "ok\nmember 0 198.18.1 0 61 - 0 - 0 0 0 0\n"},
        {"an address with a leading zero", &membersReaders, "ok\nmember 0 198.18.1.02 0 61 - 0 - 0 0 0 0\n"},
        {"an address past 255", &membersReaders, "ok\nmember 0 198.18.1.256 0 61 - 0 - 0 0 0 0\n"},
        {"an address with a raw byte", &membersReaders, "ok\nmember 0 198.18.1.\x1b 0 61 - 0 - 0 0 0 0\n"},
        {"a time with a sign", &membersReaders, "ok\nmember 0 198.18.1.2 -5 61 - 0 - 0 0 0 0\n"},
        {"a name that is no hexadecimal", &membersReaders, "ok\nmember 0 198.18.1.2 0 a\x1b - 0 - 0 0 0 0\n"},
        {"a name with the digit g", &membersReaders, "ok\nmember 0 198.18.1.2 0 6g - 0 - 0 0 0 0\n"},
        {"a name longer than a slot keeps", &membersReaders,
         "ok\nmember 0 198.18.1.2 0 " + std::string(128, '6') + " - 0 - 0 0 0 0\n"},
        {"a note of odd length", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 616 0 - 0 0 0 0\n"},
        {"eleven fields", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 - 0 - 0 0 0\n"},
        {"a count held back with no time", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 - 3 - 0 0 0 0\n"},
        {"a time with nothing held back", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 - 0 5 0 0 0 0\n"},
        {"a count held back with a sign", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 - +3 5 0 0 0 0\n"},
        {"a note of odd length, as before the rate limit", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 616\n"},
        {"seven fields", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 - -\n"},
        {"bounces without their times", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 - 0 - 3 0 0\n"},
        {"the last bounce before the first", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 - 0 - 3 100 200 0\n"},
        {"a time without a bounce", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 - 0 - 0 100 0 0\n"},
        {"a mark of 2", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 - 0 - 3 100 50 2\n"},
        {"more bounces than a count holds", &membersReaders, "ok\nmember 0 198.18.1.2 0 61 - 0 - 4294967296 9 9 0\n"},
        {"another line", &membersReaders, "ok\n" + member + "forgot 198.18.1.2 61\n"},
        // A forget.
        {"another address forgotten", &forgetReaders, "ok\nforgot 198.18.1.3 61\n"},
        {"no name", &forgetReaders, "ok\nforgot 198.18.1.2\n"},
        {"a raw name", &forgetReaders, "ok\nforgot 198.18.1.2 \x1b[2J\n"},
        {"two forgets", &forgetReaders, "ok\nforgot 198.18.1.2 61\nforgot 198.18.1.2 61\n"},
        {"a forget with nothing", &forgetReaders, "ok\n"},
    };
    int refused = 0;
    for (const auto& c : cases) {
        for (const std::vector<std::string>& reader : *c.readers) {
            const std::string expected = RequestOf(reader);
            const Ran ran = Exchange(reader, expected, c.reply);
            const std::string context = std::string(c.what) + ", " + reader.back() + (reader[0] == "--json" ? " --json" : "");
            EXPECT_EQ(ran.status, 4) << context << ": " << ran.out << ran.err;
            EXPECT_NE(ran.err.find("tolvane-control: the server's answer cannot be read: "), std::string::npos)
                << context << ": " << ran.err;
            EXPECT_NE(ran.err.find(c.why), std::string::npos) << context << ": " << ran.err;
            EXPECT_TRUE(AllPrintable(ran.err)) << context << ": " << ran.err;
            if (reader.back() == "metrics") {
                EXPECT_EQ(ran.out, kUpZero) << context;
                EXPECT_TRUE(ValidExposition(ran.out)) << context;
            } else {
                EXPECT_EQ(ran.out, "") << context;
            }
            refused += ran.status == 4;
        }
    }
    std::printf("%d malformed replies refused\n", refused);
}

// What passes the checks is shown whole: bytes escaped for a terminal, JSON
// that parses to the same bytes, and metrics in the format.
TEST_F(ControlToolTest, AGoodReplyIsShownWholeAsTextJsonAndMetrics) {
    const std::string why = "seal \x1b[2J \"quoted\" back\\slash \xff";
    const std::string whyHex = Hex(why);
    const std::string refused = Lines([&] {
        auto fields = GoodStatusFields();
        fields[5].second = "refused";
        fields[6].second = "0";
        fields[7].second = "0";
        fields[8].second = whyHex;
        return fields;
    }());
    Ran ran = Exchange({"status"}, "status\n", GoodStatus());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind("Tolvane presence server 1.1.0-1 (protocol 1.0.1), UDP port 2427\n"
                            "up since 2027-01-15 08:00:00 UTC (1800000000), for 1 d 2 h 3 min 4 s\n"
                            "this start: restored 2 members and Packet-Id 4711 from the previous run\n"
                            "members now: 2\n"
                            "counted since this start (the counters begin at 0 at each start; members carry over):\n"
                            "  datagrams_received       11\n",
                            0),
              0U)
        << ran.out;
    EXPECT_NE(ran.out.find("\n  receive_drops            22\n  control_replies_dropped  23\n"
                           "  announcements_limited    24\n  datagrams_not_allowed    25\n"
                           "  bounces                  0\n  sends_retried            0\n  notices_passed_over      0\n"
                           "  forgotten_unreachable    0\n  forgotten_silent         0\n"
                           "rate limit per source: 10 datagrams a second, a burst of 300\n"),
              std::string::npos)
        << ran.out;
    ran = Exchange({"status"}, "status\n", refused);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(AllPrintable(ran.out)) << ran.out;
    EXPECT_NE(ran.out.find("this start: an empty table: the kept one was refused (seal \\x1b[2J \"quoted\" "
                           "back\\\\slash \\xff)\n"),
              std::string::npos)
        << ran.out;
    ran = Exchange({"--json", "status"}, "status\n", refused);
    EXPECT_EQ(ran.status, 0) << ran.err;
    tolvane::e2e::JsonValue json;
    EXPECT_TRUE(ValidJson(ran.out, &json));
    EXPECT_TRUE(AllPrintable(ran.out)) << ran.out;
    // The reason comes through byte for byte, each as the character of its number.
    EXPECT_EQ(Hex(json["this_start"]["why"].text), whyHex) << ran.out;
    EXPECT_EQ(json["this_start"]["kind"].text, "refused") << ran.out;
    EXPECT_EQ(json["counted_since_start"]["receive_drops"].text, "22") << ran.out;
    EXPECT_EQ(json["counted_since_start"]["send_errors"].text, "21") << ran.out;
    EXPECT_EQ(json["package_version"].text, "1.1.0-1") << ran.out;
    EXPECT_EQ(json["up_seconds"].text, "93784") << ran.out;
    EXPECT_EQ(json["counted_since_start"]["announcements_limited"].text, "24") << ran.out;
    EXPECT_EQ(json["rate_limit"]["per_second"].text, "10") << ran.out;
    EXPECT_EQ(json["rate_limit"]["burst"].text, "300") << ran.out;
    ran = Exchange({"--json", "status"}, "status\n", GoodStatus());
    EXPECT_TRUE(ValidJson(ran.out));
    EXPECT_NE(ran.out.find(R"("this_start": {"kind": "restored", "restored_members": 2, "restored_packet_id": 4711, )"
                           R"("why": null}, "members": 2, "members_unreachable": 0, )"
                           R"("counted_since_start": {"datagrams_received": 11, )"),
              std::string::npos)
        << ran.out;
    ran = Exchange({"metrics"}, "status\n", GoodStatus());
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ValidExposition(ran.out));
    for (const char* sample :
         {"\ntolvane_up 1\n", "\ntolvane_members 2\n", "\ntolvane_receive_drops_total 22\n",
          "\ntolvane_send_errors_total 21\n", "\ntolvane_rejected_total{reason=\"no_command\"} 19\n",
          "\ntolvane_announcements_total{command=\"absence\"} 15\n",
          "\ntolvane_announcements_limited_total 24\n", "\ntolvane_rate_limit_per_second 10\n",
          "\ntolvane_announcements_total{command=\"absence\"} 15\n", "\ntolvane_members_unreachable 0\n",
          "\ntolvane_bounces_total 0\n", "\ntolvane_notices_passed_over_total 0\n",
          "\ntolvane_build_info{version=\"1.1.0-1\",protocol_version=\"1.0.1\"} 1\n"}) {
        EXPECT_NE(ran.out.find(sample), std::string::npos) << sample << " in\n" << ran.out;
    }

    // Names and notes with every kind of byte: a backslash, a quote, control
    // bytes and high ones.
    const std::string members = "ok\nmember 0 198.18.1.2 1500 5c225c6e1b5b324a - 0 - 0 0 0 0\n"
                                "member 7 198.18.1.255 61234 ff00 7f09 40123 2500 0 0 0 0\n";
    ran = Exchange({"members"}, "members\n", members);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(AllPrintable(ran.out)) << ran.out;
    EXPECT_NE(ran.out.find("\n0     198.18.1.2       \\\\\"\\\\n\\x1b[2J"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("\n7     198.18.1.255     \\xff\\x00              \\x7f\\x09              61 s ago     "
                           "40123, the last 2 s ago\n"),
              std::string::npos)
        << ran.out;
    ran = Exchange({"--json", "members"}, "members\n", members);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ValidJson(ran.out, &json));
    std::string fields;
    for (const tolvane::e2e::JsonValue& m : json["members"].items) {
        fields += m["slot"].text + " " + m["address"].text + " " + Hex(m["name"].text) + " " + Hex(m["note"].text) +
                  " " + m["heard_seconds_ago"].text + " " + m["limited"].text + " " + m["limited_seconds_ago"].text + ";";
    }
    EXPECT_EQ(fields, "0 198.18.1.2 5c225c6e1b5b324a  1.500 0 ;7 198.18.1.255 ff00 7f09 61.234 40123 2.500;")
        << ran.out;
    ran = Exchange({"--json", "members"}, "members\n", "ok\n");
    EXPECT_EQ(ran.out, "{\"members\": []}\n");

    // The largest value of every field, and names and notes of 32 to 63
    // bytes (the most a slot keeps), are a good reply.
    auto largest = GoodStatusFields();
    for (auto& [name, value] : largest) {
        if (name == "port" || name == "restored_packet_id") {
            value = "65535";
        } else if (name == "members" || name == "restored_members") {
            value = "255";
        } else if (name == "start_time" || name == "up_seconds") {
            value = std::to_string(std::uint64_t{1} << 53);
        } else if (name == "protocol_version") {
            value = std::string(32, '9');
        } else if (name == "package_version") {
            value = std::string(64, '9');
        } else if (name == "start_why") {
            value = std::string(std::size_t{159} * 2, '7');
        } else if (name.rfind("rate_limit_", 0) == 0) {
            value = "100000";
        } else if (name != "start") {
            value = "9223372036854775807";
        }
    }
    const struct {
        std::vector<std::string> reader;
        const char* port;
        const char* members;
    } largestShown[] = {
        {{"status"}, "UDP port 65535\n", "\nmembers now: 255\n"},
        {{"--json", "status"}, "\"port\": 65535,", "\"members\": 255,"},
        {{"metrics"}, "\ntolvane_up 1\n", "\ntolvane_members 255\n"},
    };
    for (const auto& c : largestShown) {
        ran = Exchange(c.reader, "status\n", Lines(largest));
        EXPECT_EQ(ran.status, 0) << c.reader.back() << ": " << ran.err;
        EXPECT_NE(ran.out.find(c.port), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find(c.members), std::string::npos) << ran.out;
    }
    const std::string longest = "ok\nmember 0 198.18.1.2 0 " + std::string(64, '6') + " " + std::string(126, '7') +
                                " 0 - 0 0 0 0\nmember 254 198.18.1.3 0 " + std::string(126, '6') + " - 0 - 0 0 0 0\n";
    ran = Exchange({"--json", "members"}, "members\n", longest);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ValidJson(ran.out, &json));
    ASSERT_EQ(json["members"].items.size(), 2U) << ran.out;
    EXPECT_EQ(json["members"].items[0]["name"].text, std::string(32, 'f')) << ran.out;
    EXPECT_EQ(json["members"].items[0]["note"].text, std::string(63, 'w')) << ran.out;
    EXPECT_EQ(json["members"].items[1]["name"].text, std::string(63, 'f')) << ran.out;
    // A member whose notices bounce, and one passed over: marked beside when
    // each was last heard from, the time of the first bounce as of now.
    const std::string marked = "ok\nmember 0 198.18.1.2 254000 61 - 0 - 37 7200000 1000 0\n"
                               "member 1 198.18.1.3 268000 62 - 0 - 1 3000 3000 1\n"
                               "member 2 198.18.1.4 268000 63 - 0 - 0 0 0 0\n";
    ran = Exchange({"members"}, "members\n", marked);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(AllPrintable(ran.out)) << ran.out;
    const std::time_t twoHoursAgo = std::time(nullptr) - 7200;
    std::tm utc{};
    char clock[16];
    ASSERT_NE(gmtime_r(&twoHoursAgo, &utc), nullptr);
    ASSERT_GT(std::strftime(clock, sizeof clock, "%H:%M", &utc), 0U);
    EXPECT_NE(ran.out.find(std::string("254 s ago    0  unreachable: 37 notices bounced since ") + clock), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find(" UTC, passed over: its host does not answer\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("268 s ago    0  unreachable: 1 notice bounced since "), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("268 s ago    0\n"), std::string::npos) << ran.out;
    ran = Exchange({"--json", "members"}, "members\n", marked);
    EXPECT_TRUE(ValidJson(ran.out, &json)) << ran.out;
    fields.clear();
    for (const tolvane::e2e::JsonValue& m : json["members"].items) {
        const tolvane::e2e::JsonValue& u = m["unreachable"];
        fields += m["address"].text + " " + u["bounces"].text + " " + u["first_bounce_seconds_ago"].text + " " +
                  u["last_bounce_seconds_ago"].text + " " +
                  (u["passed_over"].kind == tolvane::e2e::JsonValue::Kind::Boolean ? (u["passed_over"].boolean ? "true" : "false") : "") + ";";
    }
    EXPECT_EQ(fields, "198.18.1.2 37 7200.000 1.000 false;198.18.1.3 1 3.000 3.000 true;198.18.1.4    ;") << ran.out;
    EXPECT_NE(ran.out.find("\"unreachable\": null}"), std::string::npos) << ran.out;

    ran = Exchange({"forget", "198.18.1.2"}, "forget 198.18.1.2\n", "ok\nforgot 198.18.1.2 621b5b324a\n");
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "forgot 198.18.1.2 (b\\x1b[2J): its leave went to the members that remain\n");
    ran = Exchange({"forget", "198.18.1.2"}, "forget 198.18.1.2\n", "error not a member: \x1b[2J\n");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "tolvane-control: the server says: not a member: \\x1b[2J\n");
    ran = Exchange({"rate-limit", "on"}, "rate-limit on\n", "ok\nrate_limit 20/s,40\n");
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "rate limit per source now 20/s,40 (until the next start)\n");
    ran = Exchange({"rate-limit", "off"}, "rate-limit off\n", "ok\nrate_limit off\n");
    EXPECT_EQ(ran.out, "rate limit per source now off (until the next start)\n");
    for (const char* bad : {"ok\nrate_limit 0/s,3\n", "ok\nrate_limit 10/s\n", "ok\nrate_limit \x1b[2J\n",
                            "ok\nrate_limit 10/s,300\nmore\n"}) {
        ran = Exchange({"rate-limit", "on"}, "rate-limit on\n", bad);
        EXPECT_EQ(ran.status, 4) << bad;
        EXPECT_EQ(ran.out, "") << bad;
    }
    ran = Exchange({"metrics"}, "status\n", "error busy\n");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, kUpZero);
}

// Another user's process sends replies of its own to the client's address
// while the client waits for the server. None may be shown.
TEST_F(ControlToolTest, RepliesFromAnyoneButTheServerAreNeverShown) {
    const bool root = geteuid() == 0;
    constexpr int kTries = 50;
    constexpr int kForgedPerTry = 3;
    int printed = 0;
    int sent = 0;
    int asOther = 0;
    for (int i = 0; i < kTries; ++i) {
        const FakeServer server(socket_);
        ASSERT_TRUE(server.Bound());
        Client client({"--socket", socket_, "status"});
        const auto request = server.Receive(5s);
        ASSERT_TRUE(request.has_value());
        const sockaddr_un clientAddress = request->second;
        const socklen_t clientLength = server.FromLength();
        // The forger: as uid 65534 where the test may change users, with a
        // reply that would pass every check.
        const std::string forged = StatusWith("package_version", "FORGED");
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t forger = fork();
        if (forger == 0) {
            close(report[0]);
            const bool other = root && setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
            const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            char counts[2] = {static_cast<char>(other), 0};
            for (int n = 0; n < kForgedPerTry; ++n) {
                counts[1] = static_cast<char>(counts[1] + (sendto(fd, forged.data(), forged.size(), 0,
                                                                  reinterpret_cast<const sockaddr*>(&clientAddress),
                                                                  clientLength) >= 0));
            }
            (void)!write(report[1], counts, 2);
            _exit(0);
        }
        close(report[1]);
        char counts[2] = {0, 0};
        (void)!read(report[0], counts, 2);
        close(report[0]);
        int status = 0;
        waitpid(forger, &status, 0);
        asOther += counts[0];
        sent += counts[1];
        // A client that took a forged reply is gone by now, and this goes nowhere.
        (void)server.Send(request->second, StatusWith("package_version", "1.1.0-genuine"));
        const Ran ran = client.Finish(10s);
        printed += ran.out.find("FORGED") != std::string::npos;
        EXPECT_NE(ran.out.find("1.1.0-genuine"), std::string::npos) << ran.out << ran.err;
    }
    if (UnderCi()) {
        EXPECT_EQ(asOther, kTries) << "the forger could not run as uid 65534";
    }
    EXPECT_EQ(printed, 0);
    std::printf("forged replies printed: %d of %d tries (%d of %d forged datagrams taken by the kernel; forger as "
                "uid 65534 in %d tries)\n",
                printed, kTries, sent, kTries * kForgedPerTry, asOther);
}

// A server that never answers, or never reads, costs the wait asked for and
// no more; the metrics then say it is down.
TEST_F(ControlToolTest, AServerThatNeverAnswersCostsTheTimeoutAndNoMore) {
    const FakeServer server(socket_);
    ASSERT_TRUE(server.Bound());
    Ran ran = Client({"--socket", socket_, "--timeout", "0.3", "status"}).Finish(10s);
    EXPECT_EQ(ran.status, 3) << ran.err;
    EXPECT_NE(ran.err.find("no answer from " + socket_ + " within 0.3 s"), std::string::npos) << ran.err;
    EXPECT_GE(ran.seconds, 0.3);
    EXPECT_LT(ran.seconds, 1.3);
    ran = Client({"--socket", socket_, "metrics"}).Finish(10s);
    EXPECT_EQ(ran.status, 3) << ran.err;
    EXPECT_EQ(ran.out, kUpZero);
    EXPECT_GE(ran.seconds, 2.0);
    EXPECT_LT(ran.seconds, 3.0);
    // Its queue full, a send would wait for ever.
    const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    socket_.copy(to.sun_path, sizeof to.sun_path - 1);
    int queued = 0;
    while (queued < 10000 && sendto(filler, "status\n", 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
        ++queued;
    }
    close(filler);
    ran = Client({"--socket", socket_, "--timeout", "0.3", "status"}).Finish(10s);
    EXPECT_EQ(ran.status, 3) << ran.err;
    EXPECT_NE(ran.err.find("takes no request within 0.3 s"), std::string::npos) << ran.err;
    EXPECT_LT(ran.seconds, 1.3) << "behind " << queued << " queued requests";
    // No socket there: no server, and the metrics say so.
    ran = Client({"--socket", folder_ + "/none", "metrics"}).Finish(10s);
    EXPECT_EQ(ran.status, 3);
    EXPECT_EQ(ran.out, kUpZero);
    EXPECT_NE(ran.err.find("no server answers on " + folder_ + "/none: No such file"), std::string::npos) << ran.err;
}

TEST_F(ControlToolTest, UsageErrorsAskNothing) {
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--timeout", "0", "status"}, "--timeout takes a number of seconds above 0 and at most 3600, not 0"},
        {{"--timeout", "0.0", "status"}, "not 0.0"},
        {{"--timeout", "-1", "status"}, "not -1"},
        {{"--timeout", "3600.5", "status"}, "not 3600.5"},
        {{"--timeout", "1e9", "status"}, "not 1e9"},
        {{"--timeout", "nan", "status"}, "not nan"},
        {{"--timeout", "inf", "status"}, "not inf"},
        {{"--timeout", "0x10", "status"}, "not 0x10"},
        {{"--timeout", "2s", "status"}, "not 2s"},
        {{"--timeout", "", "status"}, "not \n"},
        {{"--timeout"}, "--timeout needs a value"},
        {{"status", "a", "b"}, "status takes no argument"},
        {{"status", "a"}, "status takes no argument"},
        {{"metrics", "a", "b"}, "metrics takes no argument"},
        {{"members", ""}, "members takes no argument"},
        {{"forget"}, "forget takes one address"},
        {{"forget", "198.18.1.2", "198.18.1.3"}, "forget takes one address"},
        {{"--json", "forget", "198.18.1.2"}, "--json is for status and members"},
        {{"rate-limit"}, "rate-limit takes one limit"},
        {{"rate-limit", "on", "off"}, "rate-limit takes one limit"},
        {{"stat\x1b[2Jus"}, "unknown request stat\\x1b[2Jus"},
        {{"--socket", std::string(200, 's'), "status"}, "the socket's path is too long"},
    };
    const FakeServer server(socket_);
    for (const auto& c : cases) {
        std::vector<std::string> words = {"--socket", socket_};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        const Ran ran = Client(words).Finish(10s);
        EXPECT_EQ(ran.status, 2) << c.message << ": " << ran.err;
        EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
        EXPECT_EQ(ran.out, "");
    }
    EXPECT_FALSE(server.Receive(0ms).has_value()) << "a usage error sent a request";
    // The edges that are good: the longest wait, and the shortest.
    for (const char* seconds : {"3600", "0.001"}) {
        Client client({"--socket", socket_, "--timeout", seconds, "status"});
        const auto request = server.Receive(5s);
        ASSERT_TRUE(request.has_value()) << seconds;
        (void)server.Send(request->second, GoodStatus());
        const Ran ran = client.Finish(10s);
        EXPECT_TRUE(ran.status == 0 || (ran.status == 3 && std::string(seconds) == "0.001")) << seconds << ran.err;
    }
}

}  // namespace
