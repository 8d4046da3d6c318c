// A test fixture whose test hosts, made once, serve the whole test program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "harness.h"

namespace tolvane::e2e {

using namespace std::chrono_literals;

class HostsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!hosts_ && why_.empty()) {
            hosts_ = TestHosts::Create(&why_);
        }
    }

    void SetUp() override {
        if (hosts_) {
            return;
        }
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::strcmp(ci, "true") == 0) {
            FAIL() << "end-to-end tests cannot run under CI: " << why_;
        }
        GTEST_SKIP() << "skipping end-to-end test: " << why_;
    }

    static const Namespace& ServerHost() { return *hosts_->server; }
    static const Namespace& PeerHost() { return *hosts_->peers; }

    // A peer that receives notices: its own address, at the server's port.
    static Peer Listener(unsigned n, std::uint16_t port = kDefaultPort) {
        return Peer(PeerHost(), PeerAddress(n), port);
    }
    // The same address at a port of the system's choosing, to send from, so
    // that a notice arriving at the listener proves where notices go.
    static Peer Sender(unsigned n) { return Peer(PeerHost(), PeerAddress(n), 0); }

    // Starts the server and waits for its banner, which it prints once its socket is bound.
    static std::unique_ptr<Program> StartServer(const std::vector<std::string>& arguments = {},
                                               const Namespace* ns = nullptr) {
        auto server = std::make_unique<Program>(ns != nullptr ? *ns : ServerHost(), arguments);
        EXPECT_TRUE(server->WaitForLog(Banner(), 10s)) << "no banner; log so far: " << server->Log();
        return server;
    }

private:
    static inline std::unique_ptr<TestHosts> hosts_;
    static inline std::string why_;
};

}  // namespace tolvane::e2e
