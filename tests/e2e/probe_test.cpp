// The operators' probe against the real server: whether it answers, the
// monitoring check, usage, and a session typed in a terminal.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "fixture.h"
#include "version.h"

namespace tolvane::e2e {
namespace {

class ProbeTest : public HostsTest {
protected:
    // A third host, 198.19.0.2, on a link of its own to the server's host
    // (198.19.0.1), with a route to 198.18.0.1 through it: the server answers
    // it from 198.19.0.1, an address the probe was not given.
    void SetUp() override {
        HostsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        third_ = Namespace::Create("tv" + std::to_string(getpid()) + "c");
        ASSERT_TRUE(third_);
        const std::string tag = "tv" + std::to_string(getpid());
        // The link of an earlier case may still be on its way out.
        ServerHost().Run("ip link del " + tag + "x 2>/dev/null");
        // NOLINTNEXTLINE(cert-env33-c): a command of our own making
        ASSERT_EQ(std::system(("ip link add " + tag + "x netns " + ServerHost().Name() + " type veth peer name " +
                               tag + "y netns " + third_->Name())
                                  .c_str()),
                  0);
        ASSERT_EQ(ServerHost().Run("ip address add 198.19.0.1/24 dev " + tag + "x"), 0);
        ASSERT_EQ(ServerHost().Run("ip link set " + tag + "x up"), 0);
        ASSERT_EQ(third_->Run("ip address add 198.19.0.2/24 dev " + tag + "y"), 0);
        ASSERT_EQ(third_->Run("ip link set " + tag + "y up"), 0);
        ASSERT_EQ(third_->Run("ip route add 198.18.0.0/15 via 198.19.0.1"), 0);
    }

    static std::unique_ptr<Program> Probe(const Namespace& ns, const std::vector<std::string>& arguments) {
        return std::make_unique<Program>(ns, arguments, std::string(), std::vector<std::string>{TOLVANE_PROBE_PATH});
    }

    // Runs a probe to its end; its exit status and everything it wrote.
    static std::pair<int, std::string> RunProbe(const Namespace& ns, const std::vector<std::string>& arguments) {
        auto probe = Probe(ns, arguments);
        const std::optional<int> status = probe->WaitExit(15s);
        EXPECT_TRUE(status.has_value()) << "the probe did not end: " << probe->Log();
        return {status.value_or(-1), probe->LogAfterQuiet(50ms)};
    }

    void TearDown() override {
        if (third_) {
            ServerHost().Run("ip link del tv" + std::to_string(getpid()) + "x 2>/dev/null");
        }
        third_.reset();
    }

    std::unique_ptr<Namespace> third_;
};

TEST_F(ProbeTest, TwoProbesSeeEachOtherJoinChangeAndLeave) {
    auto server = StartServer();
    auto first = Probe(PeerHost(), {"--server", "198.18.0.1", "--name", "alice", "--absence", "away"});
    ASSERT_TRUE(first->WaitForLog("join from alice at 198.18.1.1, packet 0, note: away\n", 5s)) << first->Log();
    EXPECT_TRUE(first->WaitForLog("the server at 198.18.0.1:2427 answered in ", 5s)) << first->Log();

    // The server answers the third host from the address of its own link.
    auto second = Probe(*third_, {"--server", "198.18.0.1", "--name", "bob"});
    ASSERT_TRUE(second->WaitForLog("join from bob at 198.19.0.2, packet 2\n", 5s)) << second->Log();
    EXPECT_TRUE(second->WaitForLog("(packet 2), from 198.19.0.1; Ctrl-C leaves\n", 5s)) << second->Log();
    ASSERT_TRUE(first->WaitForLog("join from bob at 198.19.0.2, packet 1\n", 5s)) << first->Log();
    // Not asked to, the probe reads no welcome into a join that follows its own.
    EXPECT_EQ(first->Log().find("already on"), std::string::npos) << first->Log();

    second->Input("lunch\n");
    EXPECT_TRUE(first->WaitForLog("absence from bob at 198.19.0.2, packet 3, note: lunch\n", 5s)) << first->Log();
    EXPECT_TRUE(second->WaitForLog("absence from bob at 198.19.0.2, packet 4, note: lunch\n", 5s)) << second->Log();

    second->Signal(SIGTERM);
    const std::optional<int> status = second->WaitExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(first->WaitForLog("leave from bob at 198.19.0.2, packet 5\n", 5s)) << first->Log();
    EXPECT_TRUE(server->Running());
}

// Whether the server answers, in each of the ways it may not.
TEST_F(ProbeTest, SaysWhetherTheServerAnswered) {
    enum class Setup { Server, NoServer, OtherPort, FullTable, Impostor };
    const struct {
        const char* what;
        Setup setup;
        int status;
        const char* shown;
    } cases[] = {
        {"a server", Setup::Server, 0, "the server at 198.18.0.1:2427 answered in "},
        {"no server", Setup::NoServer, 1, "no answer from 198.18.0.1:2427 within 0.5 s. Likely causes:\n"},
        {"the server on another port", Setup::OtherPort, 1, "no answer from 198.18.0.1:2427 within 0.5 s"},
        {"a full table", Setup::FullTable, 1, "a full table (255 members), which answers a join with nothing"},
        {"the probe's notice from another port", Setup::Impostor, 1, "not from a server (198.18.0.1 port 5555): "},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Program> server;
        if (c.setup == Setup::Server || c.setup == Setup::FullTable) {
            server = StartServer();
        } else if (c.setup == Setup::OtherPort) {
            server = StartServer({"3000"});
        }
        if (c.setup == Setup::FullTable) {
            std::vector<Peer> members;
            for (unsigned n = 1; n <= 255; ++n) {
                members.push_back(Sender(n + 1));  // 198.18.1.2 and on; the probe is at 198.18.1.1
                members.back().SendTo(ServerAddress(), kDefaultPort, Announcement(1, "m"));
                // One at a time, so that the server's receive queue never overflows.
                ASSERT_TRUE(server->WaitForLog(ReceivedBlock(PeerAddress(n + 1), TextOf(Announcement(1, "m"))), 5s));
            }
        }
        // A short wait where no answer is to come; a long one where an answer
        // comes or the impostor's notice must beat it, on a busy machine too.
        const char* timeout = c.setup == Setup::Server ? "10" : c.setup == Setup::Impostor ? "3" : "0.5";
        auto probe = Probe(PeerHost(), {"--server", "198.18.0.1", "--name", "alice", "--timeout", timeout});
        if (c.setup == Setup::Impostor) {
            // Exactly the answer the probe waits for, but from a port no server sends from.
            const Peer impostor(ServerHost(), ServerAddress(), 5555);
            ASSERT_TRUE(probe->WaitForLog("joining", 5s));
            impostor.SendTo(PeerAddress(1), kDefaultPort,
                            Notice(1, PeerAddress(1), "alice", PeerAddress(1), 0, "") + '\0');
        }
        if (c.setup == Setup::Server) {
            ASSERT_TRUE(probe->WaitForLog("answered", 5s)) << probe->Log();
            probe->Signal(SIGINT);
        }
        const std::optional<int> status = probe->WaitExit(10s);
        ASSERT_TRUE(status.has_value()) << c.what;
        EXPECT_EQ(*status, c.status) << c.what << "\n" << probe->Log();
        const std::string shown = probe->LogAfterQuiet(50ms);
        EXPECT_NE(shown.find(c.shown), std::string::npos) << c.what << "\n" << shown;
        EXPECT_NE(shown.find("tolvane-probe: left\n"), std::string::npos) << c.what << "\n" << shown;
        if (c.setup == Setup::FullTable) {
            EXPECT_NE(server->Log().find("** error: capacity over.\n"), std::string::npos);
        }
        if (c.setup == Setup::Server) {
            // It left: the server logged its leave.
            EXPECT_TRUE(server->WaitForLog(ReceivedBlock(PeerAddress(1), TextOf(Announcement(2, "alice"))), 5s));
        }
    }
}

TEST_F(ProbeTest, CheckPrintsOneLineAndTheMonitoringStatus) {
    const struct {
        const char* what;
        bool server;
        std::vector<std::string> arguments;
        int status;
        const char* line;  // a regular expression for the whole output
    } cases[] = {
        {"answered", true, {}, 0, R"(TOLVANE OK - 198\.18\.0\.1:2427 answered in [0-9.]+ m?s \| time=[0-9]+\.[0-9]{6}s;;;0\n)"},
        {"slower than the warning", true, {"--warning", "0"}, 1,
         R"(TOLVANE WARNING - 198\.18\.0\.1:2427 answered in [0-9.]+ m?s \| time=[0-9]+\.[0-9]{6}s;0\.000000;;0\n)"},
        {"within the warning", true, {"--warning", "2.5"}, 0,
         R"(TOLVANE OK - 198\.18\.0\.1:2427 answered in [0-9.]+ m?s \| time=[0-9]+\.[0-9]{6}s;2\.500000;;0\n)"},
        {"no server", false, {"--timeout", "0.4"}, 2,
         R"(TOLVANE CRITICAL - no answer from 198\.18\.0\.1:2427 within 0\.4 s\n)"},
        {"bad usage", false, {"--timeout", "soon"}, 3,
         R"(TOLVANE UNKNOWN - --timeout takes a number of seconds above 0 and at most 86400 \(a day\), such as 3 )"
         R"(or 0\.5, not soon\n)"},
        // The longest wait there is, and the shortest, each exact: no wrap, no
        // millisecond floor.
        {"a day", true, {"--timeout", "86400"}, 0, R"(TOLVANE OK - 198\.18\.0\.1:2427 answered in [0-9.]+ m?s .*\n)"},
        {"a tenth of a millisecond", false, {"--timeout", "0.0001"}, 2,
         R"(TOLVANE CRITICAL - no answer from 198\.18\.0\.1:2427 within 0\.0001 s\n)"},
        {"more than a day", false, {"--timeout", "86400.5"}, 3, R"(TOLVANE UNKNOWN - --timeout takes .* not 86400\.5\n)"},
        {"a billion seconds", false, {"--timeout", "1e9"}, 3, R"(TOLVANE UNKNOWN - --timeout takes .* not 1e9\n)"},
        {"a warning beyond a day", false, {"--warning", "1e10"}, 3,
         R"(TOLVANE UNKNOWN - --warning takes a number of seconds from 0 to 86400 \(a day\), .* not 1e10\n)"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Program> server = c.server ? StartServer() : nullptr;
        std::vector<std::string> arguments = {"--check", "--server", "198.18.0.1"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto [status, output] = RunProbe(PeerHost(), arguments);
        EXPECT_EQ(status, c.status) << c.what << "\n" << output;
        EXPECT_TRUE(std::regex_match(output, std::regex(c.line))) << c.what << "\n" << output;
        if (server) {
            // Joined as tolvane-check, and left.
            server->WaitForLog(ReceivedBlock(PeerAddress(1), TextOf(Announcement(2, "tolvane-check"))), 5s);
            const std::string log = server->LogAfterQuiet(200ms);
            EXPECT_NE(log.find(ReceivedBlock(PeerAddress(1), TextOf(Announcement(1, "tolvane-check")))),
                      std::string::npos)
                << c.what << "\n" << log;
            EXPECT_NE(log.find(ReceivedBlock(PeerAddress(1), TextOf(Announcement(2, "tolvane-check")))),
                      std::string::npos)
                << c.what << "\n" << log;
        }
    }
    // The port taken on the probe's own host: UNKNOWN, not CRITICAL.
    auto server = StartServer();
    const auto [status, output] = RunProbe(ServerHost(), {"--check", "--server", "127.0.0.1"});
    EXPECT_EQ(status, 3);
    EXPECT_EQ(output.rfind("TOLVANE UNKNOWN - UDP port 2427 is in use on this host", 0), 0U) << output;
}

TEST_F(ProbeTest, NamesEachMistakeForWhatItIs) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* message;
    } cases[] = {
        {{"--server", "198.18.0.1", "--name", ""}, 2, "the name must not be empty"},
        {{"--server", "198.18.0.1", "--name", "a", "--bogus"}, 2, "unknown option --bogus"},
        {{"--server", "198.18.0.1", "--name"}, 2, "--name needs a value"},
        {{"--name", "alice"}, 2, "--server is required"},
        {{"--server", "198.18.0.1"}, 2, "--name is required"},
        {{"--server", "198.18.0.1", "--name", "carol smith"}, 2, "the name must be one word"},
        {{"--server", "198.18.0.1", "--name", ":carol"}, 2, "must not begin with a colon"},
        {{"--server", "198.18.0.1", "--name", std::string(64, 'n')}, 2, "longer than 63 characters"},
        {{"--server", "198.18.0.1", "--name", "a", "--absence", "two words"}, 2, "the note must be one word"},
        {{"--server", "198.18.0.1", "--name", "a", "--timeout", "0"}, 2, "--timeout takes a number of seconds"},
        {{"--server", "198.18.0.1", "--name", "a", "--timeout", "0x1F"}, 2, "--timeout takes a number of seconds"},
        // No mistake of usage: no server can answer there.
        {{"--server", "no-such-host.invalid", "--name", "a"}, 1, "cannot resolve no-such-host.invalid"},
        {{"--check", "--server", "no-such-host.invalid"}, 3, "TOLVANE UNKNOWN - cannot resolve no-such-host.invalid"},
        {{"--check", "--server", "198.18.0.1", "--name", "a b"}, 3, "TOLVANE UNKNOWN - the name must be one word"},
        {{"--check", "--bogus"}, 3, "TOLVANE UNKNOWN - unknown option --bogus"},
        {{"--check", "--server", "198.18.0.1", "--welcome"}, 3,
         "TOLVANE UNKNOWN - --welcome is for the interactive probe, not --check"},
        {{"--version"}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto [status, output] = RunProbe(PeerHost(), c.arguments);
        EXPECT_EQ(status, c.status) << c.arguments.back() << "\n" << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.arguments.back() << "\n" << output;
    }
    const auto [status, output] = RunProbe(PeerHost(), {"--version"});
    EXPECT_EQ(output, std::string("tolvane-probe ") + kVersion + "\n");
}

// A responder at the server's address and port, no server: what it sends back
// decides whether the probe takes it for its answer. Only the notice of its
// own join, about its own address under its own name, is one.
TEST_F(ProbeTest, TakesOnlyTheNoticeOfItsOwnJoinForTheAnswer) {
    const Ipv4Address probe = PeerAddress(1);
    const struct {
        const char* what;
        std::string notice;
        std::chrono::milliseconds delay;
        int status;
    } cases[] = {
        {"its own join", Notice(1, probe, "alice", probe, 7, ""), 0ms, 0},
        {"its own join, after a second of the three it waits", Notice(1, probe, "alice", probe, 7, ""), 1000ms, 0},
        {"another host's join under its name", Notice(1, probe, "alice", PeerAddress(9), 7, ""), 0ms, 2},
        {"a leave about its own address", Notice(2, probe, "alice", probe, 7, ""), 0ms, 2},
        {"an absence change about its own address", Notice(4, probe, "alice", probe, 7, ""), 0ms, 2},
        {"its own address under another name", Notice(1, probe, "alicia", probe, 7, ""), 0ms, 2},
    };
    const Peer responder(ServerHost(), ServerAddress(), kDefaultPort);
    for (const auto& c : cases) {
        const char* timeout = c.status == 0 ? "3" : "1";
        auto run = Probe(PeerHost(), {"--check", "--server", "198.18.0.1", "--name", "alice", "--timeout", timeout});
        const std::optional<Received> join = responder.Receive(5s);
        ASSERT_TRUE(join.has_value()) << c.what;
        std::this_thread::sleep_for(c.delay);
        responder.SendTo(probe, kDefaultPort, c.notice + '\0');
        const std::optional<int> status = run->WaitExit(10s);
        ASSERT_TRUE(status.has_value()) << c.what;
        const std::string output = run->LogAfterQuiet(50ms);
        EXPECT_EQ(*status, c.status) << c.what << "\n" << output;
        if (c.delay >= std::chrono::seconds(1)) {
            EXPECT_TRUE(std::regex_search(output, std::regex(R"(answered in 1\.[0-9] s)"))) << c.what << "\n" << output;
        }
        responder.Drain(100ms);  // its leave
    }
}

TEST_F(ProbeTest, ListsTheMembersAWelcomeNames) {
    Program server(ServerHost(), {}, {}, ServerWithSettings({"TOLVANE_WELCOME=on"}));
    ASSERT_TRUE(server.WaitForLog(Banner(), 10s)) << server.Log();
    auto first = Probe(PeerHost(), {"--server", "198.18.0.1", "--name", "alice", "--absence", "away"});
    ASSERT_TRUE(first->WaitForLog("join from alice at 198.18.1.1, packet 0, note: away\n", 5s)) << first->Log();
    first->Input("lunch\n");
    ASSERT_TRUE(first->WaitForLog("absence from alice at 198.18.1.1, packet 1, note: lunch\n", 5s)) << first->Log();
    auto second = Probe(*third_, {"--server", "198.18.0.1", "--name", "bob", "--welcome"});
    // Each notice as it is, then, on standard error, what the welcome says.
    ASSERT_TRUE(second->WaitForLog("join from alice at 198.18.1.1, packet 4, note: lunch\n"
                                   "tolvane-probe: already on: alice at 198.18.1.1, packet 4, note: lunch\n"
                                   "tolvane-probe: the welcome named 1 member\n",
                                   5s))
        << second->Log();
    EXPECT_LT(second->Log().find("join from bob at 198.19.0.2, packet 3\n"), second->Log().find("already on"));
    ASSERT_TRUE(first->WaitForLog("join from bob at 198.19.0.2, packet 2\n", 5s)) << first->Log();
    EXPECT_EQ(first->Log().find("already on"), std::string::npos) << first->Log();
}

// Which notices after the answer a welcome names, from a stand-in server.
TEST_F(ProbeTest, TakesForTheWelcomeOnlyJoinsAboutOthersThatFollowTheAnswerAtOnce) {
    const std::string none =
        "tolvane-probe: no welcome: no other member is on, or the server does not welcome (TOLVANE_WELCOME)\n";
    const Ipv4Address probe = PeerAddress(1);
    const Ipv4Address other = PeerAddress(9);
    const std::string answer = Notice(1, probe, "alice", probe, 7, "");
    const struct {
        const char* what;
        std::vector<std::string> notices;  // after the answer
        std::chrono::milliseconds delay;   // before them
        std::string shown;                 // what the probe prints for them
    } cases[] = {
        {"two members, the second after two others heard of us",
         {Notice(1, probe, "bob", other, 10, "lunch"), Notice(1, probe, "carol", PeerAddress(10), 11, "")}, 0ms,
         "join from bob at 198.18.1.9, packet 10, note: lunch\n"
         "tolvane-probe: already on: bob at 198.18.1.9, packet 10, note: lunch\n"
         "join from carol at 198.18.1.10, packet 11\n"
         "tolvane-probe: already on: carol at 198.18.1.10, packet 11\n"
         "tolvane-probe: the welcome named 2 members\n"},
        {"a gap in the Packet-Ids ends it",
         {Notice(1, probe, "bob", other, 8, ""), Notice(1, probe, "carol", PeerAddress(10), 10, "")}, 0ms,
         "join from bob at 198.18.1.9, packet 8\ntolvane-probe: already on: bob at 198.18.1.9, packet 8\n"
         "join from carol at 198.18.1.10, packet 10\ntolvane-probe: the welcome named 1 member\n"},
        {"a join long after the answer is someone new", {Notice(1, probe, "bob", other, 8, "")}, 700ms,
         none + "join from bob at 198.18.1.9, packet 8\n"},
        {"an absence change first ends it",
         {Notice(4, probe, "bob", other, 8, "x"), Notice(1, probe, "carol", PeerAddress(10), 9, "")}, 0ms,
         "absence from bob at 198.18.1.9, packet 8, note: x\n" + none + "join from carol at 198.18.1.10, packet 9\n"},
        {"a join to another address is not ours", {Notice(1, other, "bob", other, 8, "")}, 0ms,
         "join from bob at 198.18.1.9, packet 8\n" + none},
        {"the same Packet-Id again is no welcome", {Notice(1, probe, "bob", other, 7, "")}, 0ms,
         "join from bob at 198.18.1.9, packet 7\n" + none},
    };
    const Peer responder(ServerHost(), ServerAddress(), kDefaultPort);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = Probe(PeerHost(), {"--server", "198.18.0.1", "--name", "alice", "--welcome"});
        ASSERT_TRUE(responder.Receive(5s).has_value());
        responder.SendTo(probe, kDefaultPort, answer + '\0');
        ASSERT_TRUE(run->WaitForLog("join from alice at 198.18.1.1, packet 7\n", 5s)) << run->Log();
        std::this_thread::sleep_for(c.delay);
        for (const std::string& notice : c.notices) {
            responder.SendTo(probe, kDefaultPort, notice + '\0');
        }
        EXPECT_TRUE(run->WaitForLog(c.shown, 5s)) << run->Log();
        run->Signal(SIGTERM);
        EXPECT_TRUE(run->WaitForLog("tolvane-probe: left\n", 5s)) << run->Log();
        const std::string log = run->Log();
        EXPECT_EQ(log.substr(log.find(c.shown) + c.shown.size()), "tolvane-probe: left\n") << log;
        EXPECT_EQ(run->WaitExit(5s), 0);
        responder.Drain(100ms);  // its leave
    }
}

// A name the probe is given, and what it receives, reach the terminal
// escaped; a datagram larger than any notice is shown whole.
TEST_F(ProbeTest, ShowsNoRawByteAndCutsNothing) {
    const Peer responder(ServerHost(), ServerAddress(), kDefaultPort);
    auto run = Probe(PeerHost(), {"--server", "198.18.0.1", "--name", "a\x1b[31mb", "--timeout", "5"});
    ASSERT_TRUE(responder.Receive(5s).has_value());
    const std::string large = "\x07" + std::string(65000, 'z') + "\xff";
    responder.SendTo(PeerAddress(1), kDefaultPort, large);
    responder.SendTo(PeerAddress(1), kDefaultPort, Notice(1, PeerAddress(1), "a\x1b[31mb", PeerAddress(1), 0, "") + '\0');
    ASSERT_TRUE(run->WaitForLog("answered", 5s)) << run->Log();
    run->Signal(SIGINT);
    ASSERT_TRUE(run->WaitExit(5s).has_value());
    const std::string output = run->LogAfterQuiet(50ms);
    EXPECT_NE(output.find("joining 198.18.0.1:2427 as a\\x1b[31mb\n"), std::string::npos) << output;
    EXPECT_NE(output.find("join from a\\x1b[31mb at 198.18.1.1, packet 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("not a notice: \\x07" + std::string(65000, 'z') + "\\xff\n"), std::string::npos);
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); }));
}

TEST_F(ProbeTest, ResolvesAHostName) {
    // The name is in a hosts file of the test's own, shown as /etc/hosts to
    // the probe alone: an overlay over /etc in a mount namespace of its own.
    // The host's /etc is neither needed nor touched.
    char pattern[] = "/tmp/tolvane-etc.XXXXXX";
    const std::string folder = mkdtemp(pattern);
    std::ofstream(folder + "/hosts") << "127.0.0.1 localhost\n198.18.0.1 presence.test\n";
    std::ofstream(folder + "/nsswitch.conf") << "hosts: files\n";
    auto server = StartServer();
    // This test program lays the folder over /etc for the probe (e2e_main.cpp).
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto probe = std::make_unique<Program>(
        PeerHost(), std::vector<std::string>{"--check", "--server", "presence.test"}, std::string(),
        std::vector<std::string>{self, "--etc-overlay", folder, TOLVANE_PROBE_PATH});
    const std::optional<int> status = probe->WaitExit(10s);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(status.has_value());
    if (*status == kEtcOverlayRefused) {
        // Inside a user namespace the kernel lays no folder over /etc where
        // /etc has a mount beneath it, as systemd-nspawn's /etc/localtime.
        const std::string why = "the probe cannot be given a hosts file of its own here: " +
                                probe->Log().substr(0, probe->Log().find('\n'));
        const char* ci = std::getenv("CI");
        ASSERT_FALSE(ci != nullptr && std::strcmp(ci, "true") == 0) << why;
        GTEST_SKIP() << "skipping: " << why;
    }
    EXPECT_EQ(*status, 0) << probe->Log();
    EXPECT_NE(probe->Log().find("TOLVANE OK - presence.test (198.18.0.1):2427 answered in "), std::string::npos)
        << probe->Log();
}

TEST_F(ProbeTest, RefusesATakenPort) {
    auto server = StartServer();
    const auto [status, output] = RunProbe(ServerHost(), {"--server", "198.18.0.1", "--name", "carol"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("UDP port 2427 is in use on this host"), std::string::npos) << output;
    // It did not reach the server.
    EXPECT_TRUE(SameText(server->LogAfterQuiet(200ms), Banner()));
}

// A person at a terminal: tmux, a server of its own, inside the client's namespace.
TEST_F(ProbeTest, AnInteractiveSessionInATerminal) {
    if (std::system("tmux -V >/dev/null 2>&1") != 0) {  // NOLINT(cert-env33-c)
        const char* ci = std::getenv("CI");
        ASSERT_FALSE(ci != nullptr && std::strcmp(ci, "true") == 0) << "tmux is missing";
        GTEST_SKIP() << "skipping: tmux is not installed (apt-get install tmux)";
    }
    auto server = StartServer();
    // The terminal server's socket in a folder of the test's own, not in the
    // user's /tmp/tmux-UID, which another user's run may have made.
    char pattern[] = "/tmp/tolvane-tmux.XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::unique_ptr<const std::string, void (*)(const std::string*)> removeFolder(
        &folder, [](const std::string* path) { std::filesystem::remove_all(*path); });
    const std::string tmux = "tmux -S " + folder + "/socket ";
    const std::string probe = std::string(TOLVANE_PROBE_PATH) + " --server 198.18.0.1 --name alice";
    // bash, which goes on after a child that handled Ctrl-C itself, so that the
    // probe's exit status shows.
    ASSERT_EQ(PeerHost().Run(tmux + "-f /dev/null new-session -d -x 160 -y 40 \"bash -c '" + probe +
                             "; echo exit status \\$?; sleep 30'\""),
              0);
    auto screen = [&] {
        std::string text;
        // NOLINTNEXTLINE(cert-env33-c): a command of our own making
        if (FILE* pane = popen(("ip netns exec " + PeerHost().Name() + " " + tmux + "capture-pane -p").c_str(), "r")) {
            char chunk[4096];
            for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, pane)) > 0;) {
                text.append(chunk, count);
            }
            pclose(pane);
        }
        return text;
    };
    auto waitFor = [&](const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            if (screen().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    EXPECT_TRUE(waitFor("the server at 198.18.0.1:2427 answered in ")) << screen();
    EXPECT_TRUE(waitFor("join from alice at 198.18.1.1, packet 0")) << screen();
    PeerHost().Run(tmux + "send-keys lunch Enter");
    EXPECT_TRUE(waitFor("absence from alice at 198.18.1.1, packet 1, note: lunch")) << screen();
    PeerHost().Run(tmux + "send-keys C-c");
    EXPECT_TRUE(waitFor("tolvane-probe: left")) << screen();
    EXPECT_TRUE(waitFor("exit status 0")) << screen();
    PeerHost().Run(tmux + "kill-server");
    EXPECT_TRUE(server->WaitForLog(ReceivedBlock(PeerAddress(1), TextOf(Announcement(2, "alice"))), 5s));
}

}  // namespace
}  // namespace tolvane::e2e
