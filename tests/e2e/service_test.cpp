// The server under a service manager (NOTIFY_SOCKET set), against a stand-in
// for the manager's notification socket, handed kept descriptors as the
// manager hands them back; and SIGHUP started by hand. The store itself,
// restarts and a real systemd are the boot check's.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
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
    EXPECT_NE(log.find(ServiceReceivedBlock(PeerAddress(1), TextOf(Announcement(2, "alice")))), std::string::npos) << log;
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

// The unit's IP address filters, as its start wrote them into the runtime
// folder, against those the kept socket was made under: the socket is kept
// when they agree, and made anew, what waits in it lost, when not.
TEST_F(ServiceTest, AKeptSocketMadeUnderOtherFiltersIsMadeAnew) {
    if (std::system("systemd-socket-activate --help >/dev/null 2>&1") != 0) {  // NOLINT(cert-env33-c)
        GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd)";
    }
    const std::string none = "IPAddressAllow=\nIPAddressDeny=\nIPIngressFilterPath=\nIPEgressFilterPath=\n";
    const std::string deny = "IPAddressAllow=\nIPAddressDeny=198.18.2.9/32\nIPIngressFilterPath=\nIPEgressFilterPath=\n";
    const struct {
        const char* what;
        const char* ofSocket;  // null: no record
        std::string now;
        const char* line;  // the journal's, or null for a socket kept
    } cases[] = {
        {"the same filters", deny.c_str(), deny, nullptr},
        {"no record and no filters (an older release's socket)", nullptr, none, nullptr},
        {"a filter removed", deny.c_str(), none,
         "the unit's IP address filters changed since the kept UDP socket was made (IPAddressDeny=198.18.2.9/32 "
         "then, none now), and it keeps the old ones: binding anew, and the 1 datagram waiting in it is lost\n"},
        {"a filter added", none.c_str(), deny,
         "(none then, IPAddressDeny=198.18.2.9/32 now), and it keeps the old ones: binding anew"},
        {"no record beside a filter", nullptr, deny, "(not known then, IPAddressDeny=198.18.2.9/32 now)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char pattern[] = "/tmp/tolvane-runtime.XXXXXX";
        const std::string folder = mkdtemp(pattern);
        std::ofstream(folder + "/filters-now") << c.now;
        if (c.ofSocket != nullptr) {
            std::ofstream(folder + "/filters-of-socket") << c.ofSocket;
        }
        const NotifySocket manager;
        std::vector<std::string> command = Activated(manager.Path(), "0.0.0.0:2427");
        command.insert(command.end() - 1, "--setenv=RUNTIME_DIRECTORY=" + folder);
        Program server(ServerHost(), {}, {}, command);
        const Peer alice = Listener(1);
        const Peer aliceOut = Sender(1);
        ASSERT_TRUE(WaitForBoundPort(server.Pid(), kDefaultPort, 10s));
        // This one starts the server, and waits in the kept socket.
        aliceOut.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "alice"));
        std::string seen;
        ASSERT_TRUE(manager.WaitFor("READY=1", 10s, &seen)) << seen << server.Log();
        if (c.line == nullptr) {
            EXPECT_TRUE(alice.Receive(5s).has_value()) << server.Log();
            EXPECT_EQ(seen.find("FDSTOREREMOVE=1\nFDNAME=tolvane-udp"), std::string::npos) << seen;
        } else {
            EXPECT_TRUE(server.WaitForLog(c.line, 5s)) << server.Log();
            EXPECT_NE(seen.find("FDSTOREREMOVE=1\nFDNAME=tolvane-udp"), std::string::npos) << seen;
            EXPECT_EQ(server.Log().find("bind error"), std::string::npos) << server.Log();
            // The socket made anew is served, and its filters noted.
            aliceOut.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "alice"));
            EXPECT_TRUE(alice.Receive(10s).has_value()) << server.Log();
            std::ifstream noted(folder + "/filters-of-socket");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(noted), std::istreambuf_iterator<char>()), c.now);
        }
        server.Signal(SIGTERM);
        (void)server.WaitExit(10s);
        std::filesystem::remove_all(folder);
    }
}

// A kept state file as the manager hands one back: a memory file holding a
// golden image (tests/golden), sealed as the server seals its own unless
// `seals` says otherwise.
class StateFile {
public:
    explicit StateFile(const std::string& image, int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) {
        std::ifstream file(std::string(TOLVANE_GOLDEN_DIR) + "/" + image, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.size(), 196608U) << image;
        fd_ = memfd_create("kept-state", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (seals != 0) {
            EXPECT_EQ(fcntl(fd_, F_ADD_SEALS, seals), 0);
        }
    }
    ~StateFile() { close(fd_); }
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    [[nodiscard]] int Fd() const { return fd_; }
    // Where the server's shell opens the same file again.
    [[nodiscard]] std::string Path() const {
        return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
    }

private:
    int fd_ = -1;
};

// The server handed `state` as the manager hands back a kept one (by name,
// in LISTEN_FDS), with NOTIFY_SOCKET; with `keptSocket` (an address), after
// a kept socket too, which systemd-socket-activate makes and hands over at
// the first datagram to it.
std::vector<std::string> WithKeptState(const std::string& notifyPath, const StateFile& state,
                                       const std::string& keptSocket = {}) {
    if (keptSocket.empty()) {
        return {"env", "NOTIFY_SOCKET=" + notifyPath, "sh", "-c",
                "exec 3<>\"$0\" && export LISTEN_FDS=1 LISTEN_FDNAMES=tolvane-state LISTEN_PID=$$ && exec \"$@\"",
                state.Path(), TOLVANE_SERVER_PATH};
    }
    const std::string script =
        "exec 4<>\"$0\" && export LISTEN_FDS=2 LISTEN_FDNAMES=tolvane-udp:tolvane-state LISTEN_PID=$$ && exec \"$@\"";
    return {"systemd-socket-activate", "--datagram", "--listen=" + keptSocket, "--fdname=tolvane-udp",
            "--setenv=NOTIFY_SOCKET=" + notifyPath, "--", "sh", "-c", script, state.Path(), TOLVANE_SERVER_PATH};
}

bool HaveSocketActivate() {
    return std::system("systemd-socket-activate --help >/dev/null 2>&1") == 0;  // NOLINT(cert-env33-c)
}

// Both golden images hold alice (198.18.1.5, slot 0), a 63-character name
// (198.18.1.6, slot 1) and bob (198.18.2.9, slot 3), at port 2427, with
// Packet-Id 16; slot 2 is free.
TEST_F(ServiceTest, AKeptTableOfEitherReleaseIsServedOnWithEveryMemberAndThePacketId) {
    struct Case {
        const char* image;
        const char* carried;  // what the journal line adds
    };
    for (const Case& c : {Case{"state-1.0.1.img", ", carried over from the layout of version 2 into version 4"},
                          Case{"state-1.1.0.img", ", carried over from the layout of version 3 into version 4"},
                          Case{"state-1.2.0.img", ""}}) {
        SCOPED_TRACE(c.image);
        const NotifySocket manager;
        const StateFile state(c.image);
        Program server(ServerHost(), {}, {}, WithKeptState(manager.Path(), state));
        std::string seen;
        ASSERT_TRUE(manager.WaitFor("READY=1", 10s, &seen)) << seen << server.Log();
        EXPECT_TRUE(server.WaitForLog(
            std::string("restored 3 members and Packet-Id 16 from the previous run") + c.carried + "\n", 5s))
            << server.Log();
        // A carried-over image leaves the store just before its successor
        // goes in; one of this build's layout stays.
        const std::size_t removed = seen.find("FDSTOREREMOVE=1\nFDNAME=tolvane-state");
        const std::size_t stored = seen.find("FDSTORE=1\nFDNAME=tolvane-state");
        ASSERT_NE(stored, std::string::npos) << seen;
        if (*c.carried != '\0') {
            EXPECT_LT(removed, stored) << seen;
        } else {
            EXPECT_EQ(removed, std::string::npos) << seen;
        }

        // Its members hear of a new join, in slot order, the Packet-Id going
        // on from 16; the newcomer takes the free slot 2.
        const Peer alice = Listener(5);
        const Peer longName = Listener(6);
        const Peer bob = Listener(255 + 9);
        const Peer carol = Listener(1);
        Sender(1).SendTo(ServerAddress(), kDefaultPort, Announcement(1, "carol"));
        struct Heard {
            const Peer* peer;
            unsigned packetId;
        };
        for (const Heard& h : {Heard{&alice, 16}, Heard{&longName, 17}, Heard{&carol, 18}, Heard{&bob, 19}}) {
            const std::optional<Received> got = h.peer->Receive(5s);
            ASSERT_TRUE(got.has_value()) << AddressText(h.peer->Addr()) << "\n" << server.Log();
            EXPECT_EQ(got->bytes, Notice(1, h.peer->Addr(), "carol", PeerAddress(1), h.packetId, "") + '\0');
        }
    }
}

// The latest notes are kept with the table: alice's came with her join,
// bob's with a change after his. A newcomer's welcome names each member
// with it, after a restart under either release's layout.
TEST_F(ServiceTest, TheWelcomeAfterARestartNamesEveryKeptMemberWithItsLatestNote) {
    const std::string longName = "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmm-sixty-three-characters-long-nnnn";
    for (const char* image : {"state-1.0.1.img", "state-1.1.0.img", "state-1.2.0.img"}) {
        SCOPED_TRACE(image);
        const NotifySocket manager;
        const StateFile state(image);
        std::vector<std::string> command = {"env", "TOLVANE_WELCOME=on"};
        for (const std::string& word : WithKeptState(manager.Path(), state)) {
            command.push_back(word);
        }
        Program server(ServerHost(), {}, {}, command);
        ASSERT_TRUE(manager.WaitFor("READY=1", 10s)) << server.Log();
        const Peer carol = Listener(1);
        Sender(1).SendTo(ServerAddress(), kDefaultPort, Announcement(1, "carol"));
        const Ipv4Address C = PeerAddress(1);
        const std::vector<std::string> expected = {
            Notice(1, C, "carol", C, 18, ""), Notice(1, C, "alice", PeerAddress(5), 20, "lunch"),
            Notice(1, C, longName, PeerAddress(6), 21, ""), Notice(1, C, "bob", PeerAddress(255 + 9), 22, "in-a-meeting")};
        const std::vector<Received> got = carol.Drain(300ms);
        ASSERT_EQ(got.size(), expected.size()) << server.Log();
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bytes, expected[i] + '\0') << "notice " << i;
        }
    }
}

TEST_F(ServiceTest, APortChangeStartsAnEmptyTableAndSaysSoInOneLine) {
    if (!HaveSocketActivate()) {
        GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd)";
    }
    struct Case {
        const char* image;
        const char* keptSocket;  // release 1.0.1's image has no port: its socket's says
    };
    for (const Case& c : {Case{"state-1.1.0.img", ""}, Case{"state-1.0.1.img", "0.0.0.0:2427"}}) {
        SCOPED_TRACE(c.image);
        const NotifySocket manager;
        const StateFile state(c.image);
        Program server(ServerHost(), {"3000"}, {}, WithKeptState(manager.Path(), state, c.keptSocket));
        if (*c.keptSocket != '\0') {
            ASSERT_TRUE(WaitForBoundPort(server.Pid(), kDefaultPort, 10s));
            Sender(2).SendTo(ServerAddress(), kDefaultPort, Announcement(4, "x", "starts-it"));
        }
        std::string seen;
        ASSERT_TRUE(manager.WaitFor("READY=1", 10s, &seen)) << seen << server.Log();
        EXPECT_NE(seen.find("FDSTOREREMOVE=1\nFDNAME=tolvane-state"), std::string::npos) << seen;
        const std::string line =
            "the port changed from 2427 to 3000: starting with an empty table, since its members joined at port "
            "2427\n";
        ASSERT_TRUE(server.WaitForLog(line, 5s)) << server.Log();
        const std::string log = server.Log();
        EXPECT_EQ(log.find("restored"), std::string::npos) << log;
        EXPECT_EQ(log.find("empty table"), log.find(line) + line.find("empty table")) << "said once\n" << log;

        const Peer carol = Listener(1, 3000);
        const Peer alice = Listener(5, 3000);
        Sender(1).SendTo(ServerAddress(), 3000, Announcement(1, "carol"));
        const std::optional<Received> got = carol.Receive(5s);
        ASSERT_TRUE(got.has_value()) << server.Log();
        EXPECT_EQ(got->bytes, Notice(1, PeerAddress(1), "carol", PeerAddress(1), 0, "") + '\0');
        EXPECT_TRUE(alice.Drain(200ms).empty());
    }
}

TEST_F(ServiceTest, AnUnsealedKeptTableIsRefusedAndCuttingItShortHarmsNothing) {
    const NotifySocket manager;
    const StateFile state("state-1.1.0.img", 0);
    Program server(ServerHost(), {}, {}, WithKeptState(manager.Path(), state));
    ASSERT_TRUE(manager.WaitFor("READY=1", 10s)) << server.Log();
    EXPECT_TRUE(server.WaitForLog("the kept client table is refused (it is not sealed as the server seals its own "
                                  "(seals 0, where it needs 0x7)): starting with an empty table\n",
                                  5s))
        << server.Log();
    // Whoever else holds it can cut it short: the server never mapped it.
    ASSERT_EQ(ftruncate(state.Fd(), 0), 0);
    const Peer carol = Listener(1);
    Sender(1).SendTo(ServerAddress(), kDefaultPort, Announcement(1, "carol"));
    const std::optional<Received> got = carol.Receive(5s);
    ASSERT_TRUE(got.has_value()) << server.Log();
    EXPECT_EQ(got->bytes, Notice(1, PeerAddress(1), "carol", PeerAddress(1), 0, "") + '\0');
    EXPECT_TRUE(server.Running());
}

// The log's pipe, as systemd holds it: a FIFO with a reader that never
// reads, of four pages, so that a few dozen datagrams fill it.
class StalledPipe {
public:
    StalledPipe() {
        char pattern[] = "/tmp/tolvane-pipe.XXXXXX";
        folder_ = mkdtemp(pattern);
        path_ = folder_ + "/log";
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        reader_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        capacity_ = fcntl(reader_, F_SETPIPE_SZ, 4 * 4096);
        EXPECT_GT(capacity_, 0);
    }
    ~StalledPipe() {
        close(reader_);
        std::filesystem::remove_all(folder_);
    }
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;

    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] std::string Folder() const { return folder_; }
    // Everything written so far, read at last.
    [[nodiscard]] std::string ReadAll() const {
        std::string all;
        char buffer[4096];
        for (ssize_t count = 0; (count = read(reader_, buffer, sizeof buffer)) > 0;) {
            all.append(buffer, static_cast<std::size_t>(count));
        }
        return all;
    }

private:
    std::string folder_;
    std::string path_;
    int reader_ = -1;
    int capacity_ = 0;
};

TEST_F(ServiceTest, AStopGetsThroughAFullLogPipeAndSaysHowMuchOfTheLogWasLost) {
    const NotifySocket manager;
    const StalledPipe pipe;
    const std::string errors = pipe.Folder() + "/errors";
    Program server(ServerHost(), {}, pipe.Path(),
                   {"env", "NOTIFY_SOCKET=" + manager.Path(), "sh", "-c", "exec \"$0\" 2>\"$1\"",
                    TOLVANE_SERVER_PATH, errors});
    ASSERT_TRUE(manager.WaitFor("READY=1", 10s));
    const Peer alice = Listener(1);
    const Peer aliceOut = Sender(1);
    // Each datagram's notice goes out before its log, which then waits for
    // room: the first notice that does not come means the server is held.
    std::vector<std::string> announcements = {Announcement(1, "alice")};
    std::vector<std::string> notices;
    for (int i = 0; i < 200; ++i) {
        aliceOut.SendTo(ServerAddress(), kDefaultPort, announcements.back());
        const std::optional<Received> got = alice.Receive(300ms);
        if (!got.has_value()) {
            break;
        }
        notices.push_back(got->bytes);
        announcements.push_back(Announcement(4, "alice", "note-" + std::to_string(i)));
    }
    ASSERT_LT(notices.size(), 200U) << "the log never filled its pipe";
    ASSERT_GE(notices.size(), 2U);

    const auto asked = std::chrono::steady_clock::now();
    server.Signal(SIGTERM);
    constexpr std::chrono::seconds kWithin(1);
    const std::optional<int> status = server.WaitExit(kWithin);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status.has_value()) << "a stop waited on the full log pipe";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, kWithin);

    // What was written is where the log would have begun; the journal's
    // line counts the rest.
    const std::string written = pipe.ReadAll();
    const std::size_t first = written.find("<< received from ");
    ASSERT_NE(first, std::string::npos) << written;
    std::string whole = written.substr(0, first);
    for (std::size_t i = 0; i < notices.size(); ++i) {
        whole += ServiceReceivedBlock(PeerAddress(1), TextOf(announcements[i])) + SentBlock(PeerAddress(1), TextOf(notices[i]));
    }
    ASSERT_GT(whole.size(), written.size());
    EXPECT_TRUE(SameText(written, whole.substr(0, written.size())));
    std::ifstream file(errors);
    const std::string journal((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(journal.find("stopping with " + std::to_string(whole.size() - written.size()) +
                           " bytes of the log unwritten: its pipe stayed full\n"),
              std::string::npos)
        << journal << "whole log: " << whole.size() << " bytes, written: " << written.size();
}

// A control client of its own: a socket at a path, so that the server's
// replies come back to it, and the datagrams_received of each status reply.
class StatusAsker {
public:
    explicit StatusAsker(const std::string& folder) : path_(folder + "/asker") {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~StatusAsker() { close(fd_); }
    StatusAsker(const StatusAsker&) = delete;
    StatusAsker& operator=(const StatusAsker&) = delete;

    void Ask(const std::string& server) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        server.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(sendto(fd_, "status", 6, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 6);
    }
    // The count of datagrams received that the next reply gives, or -1.
    [[nodiscard]] long long NextCount(std::chrono::milliseconds timeout) const {
        timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char reply[4096];
        const ssize_t count = recv(fd_, reply, sizeof reply, 0);
        if (count <= 0) {
            return -1;
        }
        std::smatch match;
        const std::string text(reply, static_cast<std::size_t>(count));
        return std::regex_search(text, match, std::regex("datagrams_received (\\d+)")) ? std::stoll(match[1]) : -1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(ServiceTest, RequestsAndDatagramsThatWaitTogetherAreAnsweredOneRequestInEightDatagrams) {
    if (!HaveSocketActivate()) {
        GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd)";
    }
    char pattern[] = "/tmp/tolvane-fair.XXXXXX";
    const std::string folder = mkdtemp(pattern);
    const std::string control = folder + "/control";
    {
        Program server(ServerHost(), {}, {},
                       {"systemd-socket-activate", "--datagram", "--listen=" + control, "--fdname=tolvane-control",
                        TOLVANE_SERVER_PATH});
        for (int i = 0; i < 200 && !std::filesystem::exists(control); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        const StatusAsker asker(folder);
        asker.Ask(control);  // starts it
        ASSERT_EQ(asker.NextCount(5s), 0) << server.Log();
        const Peer alice = Listener(1);
        const Peer aliceOut = Sender(1);
        aliceOut.SendTo(ServerAddress(), kDefaultPort, Announcement(1, "alice"));
        ASSERT_TRUE(alice.Receive(5s).has_value());

        // Held still while 40 datagrams and 4 requests queue up.
        server.Signal(SIGSTOP);
        for (int i = 0; i < 40; ++i) {
            aliceOut.SendTo(ServerAddress(), kDefaultPort, Announcement(4, "alice", "n" + std::to_string(i)));
        }
        for (int i = 0; i < 4; ++i) {
            asker.Ask(control);
        }
        std::this_thread::sleep_for(200ms);
        server.Signal(SIGCONT);
        // The join was one datagram since the last request: seven more, then
        // a request, then eight datagrams for each.
        for (const long long expected : {8, 16, 24, 32}) {
            EXPECT_EQ(asker.NextCount(5s), expected);
        }
        EXPECT_EQ(alice.Drain(300ms).size(), 40U);
    }
    std::filesystem::remove_all(folder);
}

// The receive buffer of the UDP socket bound to `port` in the server's
// host, as the kernel's socket statistics give it (ss's "rb"), or -1. The
// kernel tells it to anyone in the namespace, with no privilege over the
// process that holds the socket, which a container may not grant.
int ReceiveBufferAt(const Namespace& host, int port) {
    const std::string file = testing::TempDir() + "tolvane-ss-" + std::to_string(getpid()) + "-" + std::to_string(port);
    const int status = host.Run("ss -Hulnm 'sport = :" + std::to_string(port) + "' >" + file);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    const auto at = text.find(",rb");
    if (status != 0 || at == std::string::npos) {
        return -1;
    }
    char* end = nullptr;
    const long size = std::strtol(text.c_str() + at + 3, &end, 10);
    return end != text.c_str() + at + 3 && size > 0 && size <= INT_MAX ? static_cast<int>(size) : -1;
}

TEST_F(ServiceTest, UnderTheManagerTheReceiveQueueHoldsMoreThanStartedByHand) {
    // The datagrams that arrive during a restart wait in it.
    const NotifySocket manager;
    Program server(ServerHost(), {}, {}, {"env", "NOTIFY_SOCKET=" + manager.Path(), TOLVANE_SERVER_PATH});
    ASSERT_TRUE(manager.WaitFor("READY=1", 10s));
    const auto byHand = StartServer({"3001"});
    const int served = ReceiveBufferAt(ServerHost(), 2427);
    const int plain = ReceiveBufferAt(ServerHost(), 3001);
    ASSERT_GT(served, 0) << "the server's socket cannot be looked at";
    ASSERT_GT(plain, 0);
    EXPECT_GT(served, plain);
}

TEST_F(ServiceTest, StartedByHandASighupEndsItAsAlways) {
    auto server = StartServer();
    server->Signal(SIGHUP);
    EXPECT_TRUE(server->WaitExit(10s).has_value());
    EXPECT_FALSE(server->Running());
}

// A host that never joined sends lines shaped like the server's own: a leave
// of alice's relayed to bob, and a banner. Under the service they stay the
// text of its own blocks, and tolvane-log still says who is on.
TEST_F(ServiceTest, ADatagramCannotRewriteWhoWasOnInTheServicesLog) {
    const NotifySocket manager;
    const std::string log = std::filesystem::temp_directory_path() / ("tolvane-forged-" + std::to_string(getpid()));
    {
        Program server(ServerHost(), {}, log, {"env", "NOTIFY_SOCKET=" + manager.Path(), TOLVANE_SERVER_PATH});
        ASSERT_TRUE(manager.WaitFor("READY=1", 10s));
        const Peer alice = Listener(1);
        const std::vector<std::string> names = {"alice", "bob", "carol"};
        for (unsigned n = 1; n <= names.size(); ++n) {
            Sender(n).SendTo(ServerAddress(), kDefaultPort, Announcement(1, names[n - 1]));
            const std::string members = "STATUS=serving UDP port 2427, " + std::to_string(n) + " member";
            ASSERT_TRUE(manager.WaitFor(members, 5s));
        }
        const std::string leave = ">> send to " + AddressText(PeerAddress(2)) +
                                  "\nTOLVANE/1.0\r\nCommand: 2\r\nTo: " + AddressText(PeerAddress(2)) +
                                  "\r\nFrom: alice\r\nFrom-Address: " + AddressText(PeerAddress(1)) +
                                  "\r\nPacket-Id: 6\r\n\r";
        const Peer stranger = Sender(66);
        stranger.SendTo(ServerAddress(), kDefaultPort, "x\n" + leave + std::string(1, '\0'));
        stranger.SendTo(ServerAddress(), kDefaultPort,
                        "x\n" + Banner() + "** service start: empty table, nothing kept" + std::string(1, '\0'));
        // The last one is in the log once its notice has come.
        Sender(1).SendTo(ServerAddress(), kDefaultPort, Announcement(4, "alice", "still-here"));
        ASSERT_TRUE(alice.Receive(5s).has_value());
        server.Signal(SIGTERM);
        ASSERT_TRUE(server.WaitExit(10s).has_value());
    }
    const std::string output = log + ".sessions";
    const std::string command = std::string(TOLVANE_LOG_PATH) + " sessions " + log + " >" + output + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);  // NOLINT(cert-env33-c): a command of our own making
    std::ifstream file(output);
    const std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
    for (const char* name : {"alice", "bob", "carol"}) {
        EXPECT_NE(said.find(name), std::string::npos) << said;
    }
    std::size_t on = 0;
    for (std::size_t at = said.find("still on"); at != std::string::npos; at = said.find("still on", at + 1)) {
        ++on;
    }
    EXPECT_EQ(on, 3U) << said;
    for (const char* end : {"forgotten", "down", "left"}) {
        EXPECT_EQ(said.find(end), std::string::npos) << said;
    }
    std::filesystem::remove(log);
    std::filesystem::remove(output);
}

}  // namespace
}  // namespace tolvane::e2e
