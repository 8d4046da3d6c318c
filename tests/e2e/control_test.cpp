// The control socket and tolvane-control, against the real server, handed
// the socket as systemd hands it (by name, here by systemd-socket-activate).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <string>

#include "fixture.h"
#include "json_reader.h"
#include "version.h"

namespace tolvane::e2e {
namespace {

class ControlTest : public HostsTest {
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
        char pattern[] = "/tmp/tolvane-control.XXXXXX";
        folder_ = mkdtemp(pattern);
        socket_ = folder_ + "/control";
        // The server starts at the first request, which waits for it in the socket.
        server_ = std::make_unique<Program>(
            ServerHost(), std::vector<std::string>{}, std::string(),
            std::vector<std::string>{"systemd-socket-activate", "--datagram", "--listen=" + socket_,
                                     "--fdname=tolvane-control", TOLVANE_SERVER_PATH});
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

    // tolvane-control in the server's namespace: its status and output.
    std::pair<int, std::string> Control(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command = {TOLVANE_CONTROL_PATH, "--socket", socket_};
        command.insert(command.end(), arguments.begin(), arguments.end());
        Program control(ServerHost(), {}, {}, command);
        const std::optional<int> status = control.WaitExit(10s);
        EXPECT_TRUE(status.has_value()) << "tolvane-control did not end";
        return {status.value_or(-1), control.LogAfterQuiet(20ms)};
    }

    static void Join(unsigned peer, const std::string& name, const std::string& note = {}) {
        Sender(peer).SendTo(ServerAddress(), kDefaultPort, Announcement(1, name, note));
    }

    std::string folder_;
    std::string socket_;
    std::unique_ptr<Program> server_;
};

bool AllPrintable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); });
}

TEST_F(ControlTest, MembersShowEveryByteEscapedAndJsonCarriesItAsLatin1) {
    const Peer a = Listener(1);
    const Peer b = Listener(2);
    Join(1, "esc\x1b[2J", "away");
    ASSERT_TRUE(a.Receive(5s).has_value());
    Join(2, "del\x7fhigh\xff");
    ASSERT_TRUE(b.Receive(5s).has_value());
    const auto [status, text] = Control({"members"});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(AllPrintable(text)) << text;
    EXPECT_NE(text.find("0     198.18.1.1       esc\\x1b[2J"), std::string::npos) << text;
    EXPECT_NE(text.find("away"), std::string::npos) << text;
    EXPECT_NE(text.find("1     198.18.1.2       del\\x7fhigh\\xff"), std::string::npos) << text;
    const auto [jsonStatus, json] = Control({"--json", "members"});
    EXPECT_EQ(jsonStatus, 0);
    EXPECT_TRUE(AllPrintable(json)) << json;
    EXPECT_NE(json.find(R"({"slot": 0, "address": "198.18.1.1", "name": "esc\u001b[2J", "note": "away", )"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"({"slot": 1, "address": "198.18.1.2", "name": "del\u007fhigh\u00ff", "note": "", )"),
              std::string::npos)
        << json;
}

TEST_F(ControlTest, ForgetRelaysTheLeaveToExactlyTheMembersThatRemain) {
    const Peer a = Listener(1);
    const Peer b = Listener(2);
    const Peer c = Listener(3);
    for (unsigned n = 1; n <= 3; ++n) {
        Join(n, "m" + std::to_string(n));
    }
    a.Drain(300ms);
    b.Drain(50ms);
    c.Drain(50ms);
    const auto [status, text] = Control({"forget", "198.18.1.2"});
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("forgot 198.18.1.2 (m2)"), std::string::npos) << text;
    // Six notices went out for the three joins (ids 0 to 5); the leave's are 6 and 7.
    std::uint16_t id = 6;
    for (const Peer* remaining : {&a, &c}) {
        const std::vector<Received> got = remaining->Drain(300ms);
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0].bytes, Notice(2, remaining->Addr(), "m2", PeerAddress(2), id++, "") + '\0');
    }
    EXPECT_TRUE(b.Drain(100ms).empty());
    // The kernel's word for who asked, by name and uid.
    EXPECT_TRUE(server_->WaitForLog("forgot 198.18.1.2 (name m2) at the request of root (uid 0)\n", 5s))
        << server_->Log();
    const auto [again, message] = Control({"forget", "198.18.1.2"});
    EXPECT_EQ(again, 1);
    EXPECT_NE(message.find("the server says: not a member: 198.18.1.2"), std::string::npos) << message;
}

// A forget asked by another user is logged as that user's, as the kernel
// tells it: a request says nothing of who sent it.
TEST_F(ControlTest, TheForgetAuditNamesAnotherUserAsTheKernelSaysWhoAsked) {
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    if (geteuid() != 0 || std::system((asNobody + " true 2>/dev/null").c_str()) != 0) {  // NOLINT(cert-env33-c)
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "cannot run a command as uid 65534 (setpriv, as root)";
        }
        GTEST_SKIP() << "cannot run a command as uid 65534 here (needs root and setpriv)";
    }
    std::filesystem::permissions(folder_, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(socket_, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    const Peer a = Listener(1);
    Join(1, "alice");
    ASSERT_TRUE(a.Receive(5s).has_value());
    std::vector<std::string> command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        TOLVANE_CONTROL_PATH, "--socket", socket_, "forget", "198.18.1.1"};
    Program control(ServerHost(), {}, {}, command);
    EXPECT_EQ(control.WaitExit(10s).value_or(-1), 0) << control.LogAfterQuiet(20ms);
    EXPECT_TRUE(server_->WaitForLog("forgot 198.18.1.1 (name alice) at the request of nobody (uid 65534)\n", 5s))
        << server_->Log();
}

TEST_F(ControlTest, StatusAndMetricsCountAKnownSequenceExactly) {
    const Peer a = Listener(1);
    Join(1, "alice");
    ASSERT_TRUE(a.Receive(5s).has_value());
    Sender(1).SendTo(ServerAddress(), kDefaultPort, Announcement(4, "alice", "out"));
    ASSERT_TRUE(a.Receive(5s).has_value());
    Sender(2).SendTo(ServerAddress(), kDefaultPort, Announcement(4, "bob", "x"));  // not a member
    Sender(2).SendTo(ServerAddress(), kDefaultPort, std::string("junk") + '\0');
    Sender(2).SendTo(ServerAddress(), kDefaultPort, Announcement(1, "bob"));
    ASSERT_TRUE(a.Receive(5s).has_value());
    const auto [status, metrics] = Control({"metrics"});
    EXPECT_EQ(status, 0);
    for (const char* line :
         {"# TYPE tolvane_members gauge\ntolvane_members 2\n", "\ntolvane_datagrams_received_total 5\n",
          "\ntolvane_invalid_datagrams_total 1\n", "\ntolvane_announcements_total{command=\"join\"} 2\n",
          "\ntolvane_announcements_total{command=\"leave\"} 0\n",
          "\ntolvane_announcements_total{command=\"absence\"} 1\n", "\ntolvane_rejected_total{reason=\"capacity\"} 0\n",
          "\ntolvane_rejected_total{reason=\"not_member\"} 1\n", "\ntolvane_notices_sent_total 4\n",
          "\ntolvane_send_errors_total 0\n", "\ntolvane_receive_drops_total 0\n",
          "# TYPE tolvane_start_time_seconds gauge\n"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << "\nin:\n" << metrics;
    }
    EXPECT_NE(metrics.find(std::string("\ntolvane_up 1\n")), std::string::npos) << metrics;
    EXPECT_NE(metrics.find(std::string("\ntolvane_build_info{version=\"") + kPackageVersion +
                           "\",protocol_version=\"" + kVersion + "\"} 1\n"),
              std::string::npos)
        << metrics;
    const auto [jsonStatus, json] = Control({"--json", "status"});
    EXPECT_EQ(jsonStatus, 0);
    // A member without a listener bounces, or has not yet when asked.
    EXPECT_NE(json.find(R"("members": 2, "members_unreachable": )"), std::string::npos) << json;
    EXPECT_NE(json.find(R"(, "counted_since_start": {"datagrams_received": 5, )"), std::string::npos) << json;
    // What an operator asks first: which server, up since when, what its start kept.
    const auto [textStatus, text] = Control({"status"});
    EXPECT_EQ(textStatus, 0);
    EXPECT_EQ(text.rfind(std::string("Tolvane presence server ") + kPackageVersion + " (protocol " + kVersion +
                             "), UDP port 2427\nup since ",
                         0),
              0U)
        << text;
    EXPECT_NE(text.find("\nthis start: started by hand: nothing is kept from one run to the next\nmembers now: 2"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\ncounted since this start (the counters begin at 0 at each start; members carry over):\n"
                        "  datagrams_received       5\n"),
              std::string::npos)
        << text;
}

TEST_F(ControlTest, AClientThatFloodsAndNeverReadsDoesNotHoldUpTheRelay) {
    const Peer a = Listener(1);
    const Peer b = Listener(2);
    Join(1, "alice");
    Join(2, "bob");
    a.Drain(300ms);
    b.Drain(50ms);
    // Bound to a path of its own, so that replies could reach it; it never reads them.
    const int flood = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    (folder_ + "/flood").copy(own.sun_path, sizeof own.sun_path - 1);
    if (bind(flood, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
        close(flood);
        FAIL() << "cannot bind the flooding client";
    }
    sockaddr_un server{};
    server.sun_family = AF_UNIX;
    socket_.copy(server.sun_path, sizeof server.sun_path - 1);
    const Peer aliceOut = Sender(1);
    constexpr int kChanges = 300;
    int requests = 0;
    int received = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kChanges; ++i) {
        for (int r = 0; r < 20; ++r) {  // bounded: 6,000 requests in all
            requests += sendto(flood, "members\n", 8, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) >= 0;
        }
        aliceOut.SendTo(ServerAddress(), kDefaultPort, Announcement(4, "alice", "n" + std::to_string(i)));
        if (b.Receive(5s).has_value()) {
            ++received;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    close(flood);
    EXPECT_EQ(received, kChanges) << "of the changes sent while " << requests << " requests went unread";
    const auto [status, text] = Control({"--json", "status"});
    EXPECT_EQ(status, 0);
    // The replies to the requests left unread were dropped, and counted.
    tolvane::e2e::JsonValue json;
    std::string why;
    ASSERT_TRUE(tolvane::e2e::JsonReader::Read(text, json, why)) << why << "\n" << text;
    const tolvane::e2e::JsonValue& dropped = json["counted_since_start"]["control_replies_dropped"];
    ASSERT_EQ(dropped.kind, tolvane::e2e::JsonValue::Kind::Number) << text;
    EXPECT_GT(std::stoll(dropped.text), 0) << text;
    std::printf("%d changes relayed in %.2f s beside %d unread requests\n", received, seconds, requests);
}

TEST_F(ControlTest, BadRequestsGetErrorsAndAnswerlessClientsAreCounted) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* message;
    } cases[] = {
        {{"stats"}, 2, "unknown request stats"},
        {{"forget"}, 2, "forget takes one address"},
        {{"forget", "198.18.1.300"}, 1, "the server says: not an IPv4 address"},
        {{"forget", "198.18.1.9"}, 1, "the server says: not a member: 198.18.1.9"},
        {{"members", "x"}, 2, "members takes no argument"},
        {{"--json", "metrics"}, 2, "--json is for status and members"},
        {{"--timeout", "1e9", "status"}, 2, "--timeout takes a number of seconds above 0 and at most 3600"},
        {{"--bogus", "status"}, 2, "unknown option --bogus"},
        {{}, 2, "which request?"},
    };
    for (const auto& c : cases) {
        const auto [status, text] = Control(c.arguments);
        EXPECT_EQ(status, c.status) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    // Raw requests no client of ours would send, from a socket bound to a path.
    const int raw = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    (folder_ + "/raw").copy(own.sun_path, sizeof own.sun_path - 1);
    if (bind(raw, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
        close(raw);
        FAIL() << "cannot bind the raw client";
    }
    sockaddr_un server{};
    server.sun_family = AF_UNIX;
    socket_.copy(server.sun_path, sizeof server.sun_path - 1);
    timeval limit{5, 0};
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (const std::string& request : {std::string(4096, 'x'), std::string("\x00\x01\xff", 3), std::string()}) {
        char reply[256];
        const bool sent = sendto(raw, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                                 sizeof server) >= 0;
        const ssize_t count = sent ? recv(raw, reply, sizeof reply, 0) : -1;
        EXPECT_GT(count, 5) << "no reply to a request of " << request.size() << " bytes";
        if (count > 5) {
            EXPECT_EQ(std::string(reply, 6), "error ") << std::string(reply, static_cast<std::size_t>(count));
        }
    }
    close(raw);
    // A socket without an address of its own cannot be answered: counted.
    const int unnamed = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(sendto(unnamed, "status", 6, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    close(unnamed);
    std::this_thread::sleep_for(100ms);
    const auto [status, text] = Control({"--json", "status"});
    EXPECT_NE(text.find("\"control_replies_dropped\": 1,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"members\": 0, "), std::string::npos) << text;
}

TEST_F(ControlTest, WithNoServerItSaysSoWithStatus3) {
    std::vector<std::string> command = {TOLVANE_CONTROL_PATH, "--socket", folder_ + "/nothing", "status"};
    Program control(ServerHost(), {}, {}, command);
    EXPECT_EQ(control.WaitExit(10s).value_or(-1), 3);
    EXPECT_NE(control.LogAfterQuiet(20ms).find("no server answers on " + folder_ + "/nothing: No such file"),
              std::string::npos);
}

}  // namespace
}  // namespace tolvane::e2e

namespace tolvane::e2e {
namespace {

// Member 2's port is closed: each notice to it bounces, and members,
// status and metrics say so; anything heard from it clears the mark.
TEST_F(ControlTest, BouncesMarkAMemberUntilItIsHeardFrom) {
    ASSERT_EQ(PeerHost().Run("sysctl -q net.ipv4.icmp_ratelimit=0"), 0);
    const Peer a = Listener(1);
    Join(1, "alice");
    Join(2, "ghost");  // from a port of its own; nothing listens at 2427
    std::this_thread::sleep_for(50ms);
    for (int change = 0; change < 3; ++change) {
        Sender(1).SendTo(ServerAddress(), kDefaultPort, Announcement(4, "alice", "n" + std::to_string(change)));
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(100ms);
    const auto [jsonStatus, json] = Control({"--json", "members"});
    EXPECT_EQ(jsonStatus, 0);
    EXPECT_NE(json.find(R"("address": "198.18.1.1", "name": "alice", "note": "n2", "heard_seconds_ago": )"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("unreachable": null}, {"slot": 1, "address": "198.18.1.2")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("unreachable": {"bounces": 4, "first_bounce_seconds_ago": )"), std::string::npos) << json;
    const auto [textStatus, text] = Control({"members"});
    EXPECT_NE(text.find("  unreachable: 4 notices bounced since "), std::string::npos) << text;
    const auto [metricsStatus, metrics] = Control({"metrics"});
    EXPECT_NE(metrics.find("\ntolvane_members_unreachable 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ntolvane_bounces_total 4\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ntolvane_sends_retried_total "), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ntolvane_send_errors_total 0\n"), std::string::npos) << metrics;

    Sender(2).SendTo(ServerAddress(), kDefaultPort, "anything at all");
    std::this_thread::sleep_for(50ms);
    const auto [afterStatus, after] = Control({"--json", "members"});
    EXPECT_EQ(after.find(R"("bounces")"), std::string::npos) << after;
    EXPECT_NE(Control({"status"}).second.find("\nmembers now: 2\n"), std::string::npos);
    // Every notice reached alice, once.
    EXPECT_EQ(a.Drain(200ms).size(), 5U);
}

}  // namespace
}  // namespace tolvane::e2e
