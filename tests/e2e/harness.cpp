#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "version.h"

#ifndef TOLVANE_SERVER_PATH
#error "TOLVANE_SERVER_PATH names the server binary under test"
#endif

namespace tolvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The tests drive `ip` with commands of their own making, never outside input.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());  // NOLINT(cert-env33-c)
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Enters `ns` for the lifetime of the guard, then returns to where it was.
class InNamespace {
public:
    explicit InNamespace(int fd) : home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (home_ < 0 || setns(fd, CLONE_NEWNET) != 0) {
            throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
        }
    }
    ~InNamespace() {
        setns(home_, CLONE_NEWNET);
        close(home_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

private:
    int home_;
};

sockaddr_in SocketAddress(Ipv4Address address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    return to;
}

std::string Dotted(Ipv4Address address) {
    char text[INET_ADDRSTRLEN];
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// What the server under test is run as: by default the binary this build
// made; TOLVANE_SERVER_COMMAND replaces it (a wrapper and another binary, say).
std::vector<std::string> ServerCommand() {
    std::vector<std::string> words;
    const char* command = std::getenv("TOLVANE_SERVER_COMMAND");
    if (command == nullptr || *command == '\0') {
        words.emplace_back(TOLVANE_SERVER_PATH);
        return words;
    }
    std::string word;
    for (const char* p = command;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
            if (*p == '\0') {
                break;
            }
        } else {
            word += *p;
        }
    }
    return words;
}

}  // namespace

std::vector<std::string> ServerWithSettings(const std::vector<std::string>& settings) {
    std::vector<std::string> words = {"env"};
    words.insert(words.end(), settings.begin(), settings.end());
    const std::vector<std::string> server = ServerCommand();
    words.insert(words.end(), server.begin(), server.end());
    return words;
}

Ipv4Address Address(unsigned a, unsigned b, unsigned c, unsigned d) {
    return htonl((a << 24) | (b << 16) | (c << 8) | d);
}

std::string AddressText(Ipv4Address address) { return Dotted(address); }

Ipv4Address ServerAddress() { return Address(198, 18, 0, 1); }

Ipv4Address PeerAddress(unsigned n) {
    return n <= 255 ? Address(198, 18, 1, n) : Address(198, 18, 2, n - 255);
}

// ---- Namespace

// Under Wine a program's sockets live in its prefix's wineserver, so a
// namespace that runs servers gets a prefix of its own (one per role, made
// once per run under TOLVANE_WINE_PREFIXES) and a wineserver started inside it.
std::string WinePrefixFor(const std::string& role) {
    const char* base = std::getenv("TOLVANE_WINE_PREFIXES");
    if (base == nullptr || *base == '\0' || role.empty()) {
        return {};
    }
    return std::string(base) + "/" + role;
}

std::unique_ptr<Namespace> Namespace::Create(const std::string& name, const std::string& wineRole) {
    Shell("ip netns del " + name + " 2>/dev/null");
    if (Shell("ip netns add " + name) != 0) {
        return nullptr;
    }
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Shell("ip netns del " + name);
        return nullptr;
    }
    std::unique_ptr<Namespace> ns(new Namespace(name, fd, WinePrefixFor(wineRole)));
    ns->Run("ip link set lo up");
    const std::string& prefix = ns->WinePrefix();
    if (!prefix.empty()) {
        const std::string wine = "env WINEPREFIX=" + prefix + " WINEDEBUG=-all ";
        Shell("mkdir -p " + prefix);
        ns->Run(wine + "wineserver -p");
        ns->Run(wine + "wineboot --init >/dev/null 2>&1");
    }
    return ns;
}

Namespace::~Namespace() {
    const std::string& prefix = WinePrefix();
    if (!prefix.empty()) {
        Shell("env WINEPREFIX=" + prefix + " wineserver -k 2>/dev/null");
    }
    close(fd_);
    Shell("ip netns del " + name_);
}

int Namespace::Run(const std::string& command) const {
    return Shell("ip netns exec " + name_ + " " + command);
}

// ---- TestHosts

// Namespaces left behind by a test program that was killed: their names
// carry the number of a process that no longer exists.
void RemoveStaleNamespaces() {
    DIR* folder = opendir("/run/netns");
    if (folder == nullptr) {
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.size() < 4 || name.compare(0, 2, "tv") != 0) {
            continue;
        }
        const std::string digits = name.substr(2, name.size() - 3);
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (kill(static_cast<pid_t>(std::stol(digits)), 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    closedir(folder);
    for (const std::string& name : stale) {
        Shell("ip netns del " + name);
    }
}

std::unique_ptr<TestHosts> TestHosts::Create(std::string* why) {
    RemoveStaleNamespaces();
    auto hosts = std::make_unique<TestHosts>();
    const std::string tag = "tv" + std::to_string(getpid());
    hosts->server = Namespace::Create(tag + "s", "server");
    hosts->peers = Namespace::Create(tag + "p", "peers");
    if (!hosts->server || !hosts->peers) {
        const char* reason = std::getenv("TOLVANE_E2E_NO_NAMESPACES");
        *why = std::string("cannot create network namespaces: ") +
               (reason != nullptr ? reason : "`ip netns add` failed");
        return nullptr;
    }
    const std::string& s = hosts->server->Name();
    const std::string& p = hosts->peers->Name();
    // Every peer address on one interface: one batch keeps it to one command.
    std::string batch;
    for (unsigned n = 1; n <= kPeerAddresses; ++n) {
        batch += "address add " + Dotted(PeerAddress(n)) + "/15 dev " + tag + "b\n";
    }
    bool ok =
        Shell("ip link add " + tag + "a netns " + s + " type veth peer name " + tag + "b netns " + p) == 0 &&
        Shell("ip -n " + s + " address add " + Dotted(ServerAddress()) + "/15 dev " + tag + "a") == 0 &&
        Shell("ip -n " + s + " link set " + tag + "a up") == 0 &&
        Shell("ip -n " + p + " link set " + tag + "b up") == 0;
    if (FILE* ip = ok ? popen(("ip -n " + p + " -batch -").c_str(), "w") : nullptr) {  // NOLINT(cert-env33-c)
        ok = std::fputs(batch.c_str(), ip) >= 0;
        ok = pclose(ip) == 0 && ok;
    }
    if (!ok) {
        *why = "cannot link the test namespaces with a veth pair";
        return nullptr;
    }
    // Addresses added to a fresh interface are usable at once (no duplicate detection on IPv4).
    return hosts;
}

// ---- Peer

Peer::Peer(const Namespace& ns, Ipv4Address address, std::uint16_t port) : address_(address) {
    InNamespace inside(ns.Fd());
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Room for a long burst of notices; as root past the system's usual cap.
    const int size = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const sockaddr_in local = SocketAddress(address, port);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error("bind " + Dotted(address) + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    }
}

Peer::~Peer() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

Peer::Peer(Peer&& other) noexcept : fd_(other.fd_), address_(other.address_) { other.fd_ = -1; }

void Peer::SendTo(Ipv4Address to, std::uint16_t port, std::string_view bytes) const {
    const sockaddr_in address = SocketAddress(to, port);
    if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
    }
}

std::optional<Received> Peer::Receive(std::chrono::milliseconds timeout) const {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t count = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0) {
        return std::nullopt;
    }
    return Received{std::string(buffer, static_cast<std::size_t>(count)), from.sin_addr.s_addr,
                    ntohs(from.sin_port)};
}

std::vector<Received> Peer::Drain(std::chrono::milliseconds quiet) const {
    std::vector<Received> all;
    while (auto next = Receive(quiet)) {
        all.push_back(std::move(*next));
    }
    return all;
}

// ---- Program

Program::Program(const Namespace& ns, const std::vector<std::string>& arguments, const std::string& logFile,
               const std::vector<std::string>& command) {
    int pipeEnds[2];
    int inputEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0 || pipe2(inputEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    std::vector<std::string> words = command.empty() ? ServerCommand() : command;
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // Should the test program die, its server goes with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The signals a test sends act as they do for a program started from
        // a shell, whatever the test runner ignored or blocked (an ignored
        // SIGHUP would outlive the exec).
        for (const int stop : {SIGHUP, SIGINT, SIGTERM}) {
            signal(stop, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setns(ns.Fd(), CLONE_NEWNET) != 0) {
            _exit(126);
        }
        const int output = logFile.empty()
                               ? pipeEnds[1]
                               : open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        dup2(output, STDOUT_FILENO);
        if (!command.empty()) {
            dup2(output, STDERR_FILENO);
        }
        dup2(inputEnds[0], STDIN_FILENO);
        const std::string& prefix = ns.WinePrefix();
        if (!prefix.empty()) {
            setenv("WINEPREFIX", prefix.c_str(), 1);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    close(inputEnds[0]);
    output_ = pipeEnds[0];
    input_ = inputEnds[1];
    reader_ = std::thread([this] { ReadOutput(); });
}

Program::~Program() {
    Stop();
    reader_.join();
    close(output_);
    close(input_);
}

void Program::Input(std::string_view text) const {
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to the program's input");
    }
}

void Program::Signal(int signal) const { kill(pid_, signal); }

void Program::ReadOutput() {
    char buffer[65536];
    for (;;) {
        const ssize_t count = read(output_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (count <= 0) {
            outputEnded_ = true;
            grew_.notify_all();
            return;
        }
        log_.append(buffer, static_cast<std::size_t>(count));
        grew_.notify_all();
    }
}

template <typename Done>
bool Program::WaitFor(std::chrono::milliseconds timeout, Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] { return done() || outputEnded_; }) && done();
}

bool Program::WaitForLogSize(std::size_t bytes, std::chrono::milliseconds timeout) {
    return WaitFor(timeout, [&] { return log_.size() >= bytes; });
}

bool Program::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
    return WaitFor(timeout, [&] { return log_.find(text) != std::string::npos; });
}

std::string Program::LogAfterQuiet(std::chrono::milliseconds quiet) {
    // A server that never falls quiet (one relaying its own notices, say) is
    // given up on after a while: the caller's comparison then fails.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(mutex_);
    while (Clock::now() < deadline) {
        const std::size_t before = log_.size();
        grew_.wait_for(lock, quiet, [&] { return log_.size() != before || outputEnded_; });
        if (log_.size() == before) {
            break;
        }
    }
    return log_;
}

std::string Program::Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Program::Stop() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGTERM);
        WaitExit(std::chrono::seconds(5));
        if (!status_) {
            kill(pid_, SIGKILL);
            WaitExit(std::chrono::seconds(5));
        }
    }
}

std::optional<int> Program::WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // What it wrote last may still be in the pipe, unread by the
            // reader thread on a busy machine: the output is whole once the
            // pipe ends. Bounded, should a child of its own hold the pipe open.
            std::unique_lock<std::mutex> lock(mutex_);
            grew_.wait_for(lock, std::chrono::seconds(5), [&] { return outputEnded_; });
            break;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        usleep(2000);
    }
    return status_;
}

bool Program::Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

// ---- Texts

std::string Banner() {
    return std::string("Tolvane Server ") + tolvane::kVersion + "  Copyright (c) 2026 the Tolvane developers\n";
}

std::string Announcement(int command, std::string_view from, std::string_view note) {
    std::string text = "TOLVANE/1.0\r\nCommand: " + std::to_string(command) + "\r\n";
    if (!from.empty()) {
        text += "From: " + std::string(from) + "\r\n";
    }
    if (!note.empty()) {
        text += "Absence: " + std::string(note) + "\r\n";
    }
    text += "\r\n";
    text += '\0';
    return text;
}

std::string Notice(int command, Ipv4Address to, std::string_view name, Ipv4Address subject,
                   unsigned packetId, std::string_view note) {
    std::string text = "TOLVANE/1.0\r\nCommand: " + std::to_string(command) + "\r\nTo: " + Dotted(to) +
                       "\r\nFrom: " + std::string(name) + "\r\nFrom-Address: " + Dotted(subject) +
                       "\r\nPacket-Id: " + std::to_string(packetId) + "\r\n";
    if (!note.empty()) {
        text += "Absence: " + std::string(note) + "\r\n";
    }
    return text + "\r\n";
}

::testing::AssertionResult SameText(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    const std::size_t from = at < 120 ? 0 : at - 120;
    return ::testing::AssertionFailure()
           << "texts differ at byte " << at << " (lengths " << actual.size() << " and " << expected.size()
           << ")\n--- actual, from byte " << from << ":\n" << actual.substr(from, 400)
           << "\n--- expected, from byte " << from << ":\n" << expected.substr(from, 400);
}

std::string TextOf(const std::string& datagram) { return datagram.substr(0, datagram.find('\0')); }

std::string ReceivedBlock(Ipv4Address from, std::string_view text) {
    return "<< received from " + Dotted(from) + "\n" + std::string(text) + "\n";
}

std::string SentBlock(Ipv4Address to, std::string_view text) {
    return ">> send to " + Dotted(to) + "\n" + std::string(text) + "\n";
}

}  // namespace tolvane::e2e
