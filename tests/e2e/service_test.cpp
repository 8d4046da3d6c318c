// The server under a service manager (NOTIFY_SOCKET set), against a stand-in
// for the manager's notification socket; and SIGHUP started by hand. The
// store itself, restarts and a real systemd are the boot check's.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "fixture.h"

namespace tolvane::e2e {
namespace {

// A notification socket as systemd has one: a Unix datagram socket at a path
// (a path, unlike an abstract name, reaches across network namespaces).
class NotifySocket {
public:
    NotifySocket() {
        char pattern[] = "/tmp/tolvane-notify.XXXXXX";
        folder_ = mkdtemp(pattern);
        path_ = folder_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() {
        close(fd_);
        std::filesystem::remove_all(folder_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    [[nodiscard]] const std::string& Path() const { return path_; }

    // The next message, its descriptors closed (the store is not played
    // here); empty at the timeout.
    std::string Next(std::chrono::milliseconds timeout) const {
        timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char text[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        iovec piece{text, sizeof text};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        if (count < 0) {
            return {};
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < n; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    close(fd);
                }
            }
        }
        return {text, static_cast<std::size_t>(count)};
    }

    // Messages until one holds `text`; false at the timeout.
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout, std::string* seen = nullptr) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string message = Next(100ms);
            if (seen != nullptr && !message.empty()) {
                *seen += message + "|";
            }
            if (message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

class ServiceTest : public HostsTest {
protected:
    void SetUp() override {
        HostsTest::SetUp();
        if (!IsSkipped() && !ServerHost().WinePrefix().empty()) {
            GTEST_SKIP() << "the Windows build has no service manager of this kind";
        }
    }
};

TEST_F(ServiceTest, SaysReadyWithThePortAndCountsMembersAndASighupChangesNothing) {
    const NotifySocket manager;
    std::vector<std::string> command = {"env", "NOTIFY_SOCKET=" + manager.Path(), TOLVANE_SERVER_PATH};
    Program server(ServerHost(), {}, {}, command);
    std::string seen;
    ASSERT_TRUE(manager.WaitFor("READY=1\nSTATUS=serving UDP port 2427, 0 members", 10s, &seen)) << seen;
    // The socket and the table were handed over for the next run first.
    EXPECT_NE(seen.find("FDSTORE=1\nFDNAME=tolvane-udp"), std::string::npos) << seen;
    EXPECT_NE(seen.find("FDSTORE=1\nFDNAME=tolvane-state"), std::string::npos) << seen;
    EXPECT_TRUE(server.WaitForLog("starting with an empty table: nothing kept from a previous run\n", 5s))
        << server.Log();

    const Peer alice = Listener(1);
    const Peer aliceOut = Sender(1);
    aliceOut.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "alice"));
    ASSERT_TRUE(alice.Receive(5s).has_value());
    EXPECT_TRUE(manager.WaitFor("STATUS=serving UDP port 2427, 1 member", 5s));

    server.Signal(SIGHUP);
    aliceOut.SendTo(ServerAddress(), kDefaultPort, Announcement(4, "alice", "after-the-hangup"));
    const std::optional<Received> got = alice.Receive(5s);
    ASSERT_TRUE(got.has_value()) << "no notice after a SIGHUP";
    EXPECT_NE(got->bytes.find("Absence: after-the-hangup\r\n"), std::string::npos);
    EXPECT_TRUE(server.Running());

    aliceOut.SendTo(ServerAddress(), kDefaultPort, Announcement(2, "alice"));
    EXPECT_TRUE(manager.WaitFor("STATUS=serving UDP port 2427, 0 members", 5s));

    // A stop is a clean exit, with the last datagram's blocks in the log.
    server.Signal(SIGTERM);
    const std::optional<int> status = server.WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const std::string log = server.Log();
    EXPECT_NE(log.find(ReceivedBlock(PeerAddress(1), TextOf(Announcement(2, "alice")))), std::string::npos) << log;
}

TEST_F(ServiceTest, APortInUseIsExplainedOnStandardErrorBesideTheLogsBindError) {
    const Peer squatter(ServerHost(), 0, kDefaultPort);
    const NotifySocket manager;
    std::vector<std::string> command = {"env", "NOTIFY_SOCKET=" + manager.Path(), TOLVANE_SERVER_PATH};
    Program server(ServerHost(), {}, {}, command);
    const std::optional<int> status = server.WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);
    const std::string output = server.LogAfterQuiet(100ms);
    EXPECT_NE(output.find("bind error\n"), std::string::npos) << output;
    EXPECT_NE(output.find("cannot bind UDP port 2427: Address already in use\n"), std::string::npos) << output;
    EXPECT_EQ(manager.Next(200ms).find("READY=1"), std::string::npos);
}

// Waits until the namespace `pid` runs in has a UDP socket bound to `port`
// on every interface.
bool WaitForBoundPort(pid_t pid, unsigned port, std::chrono::milliseconds timeout) {
    char wanted[16];
    (void)std::snprintf(wanted, sizeof wanted, "00000000:%04X ", port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
        const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
        if (text.find(wanted) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A socket handed in as systemd hands back a kept one (LISTEN_FDS, by name),
// here by systemd-socket-activate, which starts the server at the first
// datagram. `listen` is the address the socket is bound to.
std::vector<std::string> Activated(const std::string& notifyPath, const std::string& listen) {
    return {"systemd-socket-activate", "--datagram", "--listen=" + listen, "--fdname=tolvane-udp",
            "--setenv=NOTIFY_SOCKET=" + notifyPath, TOLVANE_SERVER_PATH};
}

TEST_F(ServiceTest, AKeptSocketOfItsPortIsServedOnAndItsQueueRead) {
    if (std::system("systemd-socket-activate --help >/dev/null 2>&1") != 0) {  // NOLINT(cert-env33-c)
        GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd)";
    }
    const NotifySocket manager;
    Program server(ServerHost(), {}, {}, Activated(manager.Path(), "0.0.0.0:2427"));
    const Peer alice = Listener(1);
    const Peer aliceOut = Sender(1);
    // The first datagram waits in the socket while the server starts; were
    // the socket not taken over, binding the port anew would fail.
    ASSERT_TRUE(WaitForBoundPort(server.Pid(), kDefaultPort, 10s));
    aliceOut.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "alice"));
    const std::optional<Received> got = alice.Receive(10s);
    ASSERT_TRUE(got.has_value()) << server.Log();
    EXPECT_EQ(got->bytes, Notice(1, PeerAddress(1), "alice", PeerAddress(1), 0, "") + '\0');
    EXPECT_TRUE(manager.WaitFor("READY=1", 5s));
    EXPECT_EQ(server.Log().find("bind error"), std::string::npos) << server.Log();
}

TEST_F(ServiceTest, AKeptSocketOfAnotherPortIsDroppedAndThePortBoundAnew) {
    if (std::system("systemd-socket-activate --help >/dev/null 2>&1") != 0) {  // NOLINT(cert-env33-c)
        GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd)";
    }
    const NotifySocket manager;
    Program server(ServerHost(), {}, {}, Activated(manager.Path(), "0.0.0.0:3000"));
    const Peer aliceOut = Sender(1);
    ASSERT_TRUE(WaitForBoundPort(server.Pid(), 3000, 10s));
    aliceOut.SendTo(ServerAddress(), 3000, Announcement(1, "alice"));  // starts it
    std::string seen;
    ASSERT_TRUE(manager.WaitFor("READY=1", 10s, &seen)) << seen << server.Log();
    EXPECT_NE(seen.find("FDSTOREREMOVE=1\nFDNAME=tolvane-udp"), std::string::npos) << seen;
    EXPECT_TRUE(server.WaitForLog("the kept socket is not a UDP socket bound to port 2427: binding anew\n", 5s))
        << server.Log();
    const Peer alice = Listener(1);
    aliceOut.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "alice"));
    EXPECT_TRUE(alice.Receive(10s).has_value()) << server.Log();
}

TEST_F(ServiceTest, StartedByHandASighupEndsItAsAlways) {
    auto server = StartServer();
    server->Signal(SIGHUP);
    EXPECT_TRUE(server->WaitExit(10s).has_value());
    EXPECT_FALSE(server->Running());
}

}  // namespace
}  // namespace tolvane::e2e
