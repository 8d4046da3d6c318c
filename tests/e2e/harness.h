// End-to-end test hosts: the real server binary in a network namespace of its
// own, and UDP peers with addresses of their own in a second namespace, joined
// by a veth pair on 198.18.0.0/15. Nothing is sent to any other address.
//
// The harness links none of the server's code, on purpose: its addresses,
// announcements, notices and log blocks are written here from the protocol
// as a client and an operator know it, so that they check the server rather
// than repeat it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane::e2e {

using Ipv4Address = std::uint32_t;  // network byte order

Ipv4Address Address(unsigned a, unsigned b, unsigned c, unsigned d);
std::string AddressText(Ipv4Address address);

inline constexpr std::uint16_t kDefaultPort = 2427;

// The server host's address, and the peers': 198.18.1.1-255 and 198.18.2.1-kExtraPeers.
Ipv4Address ServerAddress();
Ipv4Address PeerAddress(unsigned n);  // n = 1..255 gives 198.18.1.n, 256.. gives 198.18.2.(n-255)
inline constexpr unsigned kPeerAddresses = 255 + 16;

// The exit status of `TEST-PROGRAM --etc-overlay FOLDER PROGRAM...`
// (e2e_main.cpp) where the folder cannot be laid over /etc.
inline constexpr int kEtcOverlayRefused = 126;

// A network namespace made for this run and deleted with it.
class Namespace {
public:
    // `wineRole` names the Wine prefix of the servers run here when the server
    // under test is the Windows build ("server", "peers"); empty for a host
    // that runs none.
    static std::unique_ptr<Namespace> Create(const std::string& name, const std::string& wineRole = {});
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    [[nodiscard]] const std::string& Name() const { return name_; }
    [[nodiscard]] int Fd() const { return fd_; }

    // Runs a command inside the namespace; returns its exit status.
    int Run(const std::string& command) const;

    // The Wine prefix of the servers run here, when the server under test is
    // the Windows build (TOLVANE_WINE_PREFIXES); empty otherwise.
    [[nodiscard]] const std::string& WinePrefix() const { return winePrefix_; }

private:
    Namespace(std::string name, int fd, std::string winePrefix)
        : name_(std::move(name)), fd_(fd), winePrefix_(std::move(winePrefix)) {}
    std::string name_;
    int fd_;
    std::string winePrefix_;
};

struct Received {
    std::string bytes;
    Ipv4Address from;
    std::uint16_t fromPort;
};

// A UDP socket opened inside a namespace, bound to one address and port.
class Peer {
public:
    Peer(const Namespace& ns, Ipv4Address address, std::uint16_t port);
    ~Peer();
    Peer(Peer&& other) noexcept;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    Peer& operator=(Peer&&) = delete;

    [[nodiscard]] Ipv4Address Addr() const { return address_; }
    [[nodiscard]] int Fd() const { return fd_; }

    void SendTo(Ipv4Address to, std::uint16_t port, std::string_view bytes) const;
    std::optional<Received> Receive(std::chrono::milliseconds timeout) const;
    // Everything that arrives until nothing has for `quiet`.
    std::vector<Received> Drain(std::chrono::milliseconds quiet) const;

private:
    int fd_ = -1;
    Ipv4Address address_ = 0;
};

// A program running inside a namespace: the server binary unless `command`
// names another, whose standard error then joins its output. A reader thread drains its
// standard output from a pipe all along, so the server never blocks on its
// log; with `logFile` the log goes to that file instead, and Log() stays empty.
class Program {
public:
    Program(const Namespace& ns, const std::vector<std::string>& arguments, const std::string& logFile = {},
           const std::vector<std::string>& command = {});

    // Writes to the process's standard input.
    void Input(std::string_view text) const;
    void Signal(int signal) const;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Reads the log until it holds at least `bytes` bytes; false on timeout.
    bool WaitForLogSize(std::size_t bytes, std::chrono::milliseconds timeout);
    // Reads the log until `text` appears in it; false on timeout.
    bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout);
    // Waits until nothing more has come for `quiet` (5 s at the most); returns all read so far.
    std::string LogAfterQuiet(std::chrono::milliseconds quiet);
    [[nodiscard]] std::string Log();

    // The exit status once the process has ended, or nullopt at the timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    [[nodiscard]] bool Running();
    [[nodiscard]] pid_t Pid() const { return pid_; }
    void Stop();

private:
    template <typename Done>
    bool WaitFor(std::chrono::milliseconds timeout, Done done);
    void ReadOutput();
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string log_;
    bool outputEnded_ = false;
    std::thread reader_;
    std::optional<int> status_;
};

// The server under test with `settings` (NAME=value words) in its
// environment, as Program's command (its standard error then joins its log).
std::vector<std::string> ServerWithSettings(const std::vector<std::string>& settings);

// The usual pair of hosts: "srv" with ServerAddress(), "peer" with every PeerAddress().
struct TestHosts {
    std::unique_ptr<Namespace> server;
    std::unique_ptr<Namespace> peers;
    // Creates both, linked; on failure returns nullptr and says why in `why`.
    static std::unique_ptr<TestHosts> Create(std::string* why);
};

// The banner line the server prints first.
std::string Banner();

// A client announcement, as a client would send it (with its NUL).
std::string Announcement(int command, std::string_view from = {}, std::string_view note = {});

// A notice exactly as the server composes it, without its NUL.
std::string Notice(int command, Ipv4Address to, std::string_view name, Ipv4Address subject,
                   unsigned packetId, std::string_view note);

// Compares two texts, logs usually, showing only where they first differ: a
// runaway server's log is too large for a full diff.
::testing::AssertionResult SameText(const std::string& actual, const std::string& expected);

// A datagram's text as the server sees it: its bytes up to the first NUL.
std::string TextOf(const std::string& datagram);

std::string ReceivedBlock(Ipv4Address from, std::string_view text);
std::string SentBlock(Ipv4Address to, std::string_view text);

}  // namespace tolvane::e2e
