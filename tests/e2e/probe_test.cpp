// The operators' probe against the real server, from two hosts.
#include <csignal>

#include "fixture.h"

namespace tolvane::e2e {
namespace {

class ProbeTest : public HostsTest {
protected:
    // A third host, 198.19.0.2, on a link of its own to the server's host (198.19.0.1).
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
    }

    static std::unique_ptr<Server> Probe(const Namespace& ns, const std::vector<std::string>& arguments) {
        return std::make_unique<Server>(ns, arguments, std::string(), std::vector<std::string>{TOLVANE_PROBE_PATH});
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

    auto second = Probe(*third_, {"--server", "198.19.0.1", "--name", "bob"});
    ASSERT_TRUE(second->WaitForLog("join from bob at 198.19.0.2, packet 2\n", 5s)) << second->Log();
    ASSERT_TRUE(first->WaitForLog("join from bob at 198.19.0.2, packet 1\n", 5s)) << first->Log();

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

TEST_F(ProbeTest, RefusesATakenPortAndANameWithASpace) {
    auto server = StartServer();
    auto sameHost = Probe(ServerHost(), {"--server", "198.18.0.1", "--name", "carol"});
    const std::optional<int> taken = sameHost->WaitExit(5s);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, 1);
    EXPECT_NE(sameHost->Log().find("UDP port 2427 is in use on this host"), std::string::npos) << sameHost->Log();

    auto spaced = Probe(PeerHost(), {"--server", "198.18.0.1", "--name", "carol smith"});
    const std::optional<int> refused = spaced->WaitExit(5s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, 2);
    EXPECT_NE(spaced->Log().find("the name must be one word"), std::string::npos) << spaced->Log();
    // Neither reached the server.
    EXPECT_TRUE(SameText(server->LogAfterQuiet(200ms), Banner()));
}

}  // namespace
}  // namespace tolvane::e2e
