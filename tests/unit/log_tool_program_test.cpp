// tolvane-log itself: its exit statuses, the Windows service's folder, a
// welcome, and --follow across a rotation, on log folders of its own making.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kJoin = "<< received from 198.18.1.5\nTOLVANE/1.0\r\nCommand: 1\r\nFrom: %s\r\n\r\n\n";

std::string Join(const std::string& name) {
    char text[160];
    (void)std::snprintf(text, sizeof text, kJoin, name.c_str());
    return text;
}

// Every line of `text` with the label of `seconds` since 1970 UTC and
// `nanoseconds` past it, as the service's log writer stamps them.
std::string Stamped(const std::string& text, long long seconds, unsigned nanoseconds = 0) {
    char label[32];
    (void)std::snprintf(label, sizeof label, "@%016llx%08x ",
                        (1ULL << 62) + 37ULL + static_cast<unsigned long long>(seconds), nanoseconds);
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        out += label + text.substr(at, end - at + 1);
        at = end + 1;
    }
    return out;
}

constexpr const char* kLeave = "<< received from 198.18.1.5\nTOLVANE/1.0\r\nCommand: 2\r\n\r\n\n";

class LogProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("tolvane-log-test-" + std::to_string(getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    void Write(const std::string& name, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
        std::ofstream(folder_ / name, std::ios::binary | std::ios::out | mode) << text;
    }

    // The exit status of tolvane-log with `arguments`; its output in `out`.
    int Run(const std::string& arguments, std::string& out) {
        const fs::path output = folder_ / "output";
        const std::string command =
            std::string(TOLVANE_LOG_PATH) + " " + arguments + " >" + output.string() + " 2>&1";
        const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): a command of our own making
        std::ifstream got(output);
        out.assign(std::istreambuf_iterator<char>(got), std::istreambuf_iterator<char>());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path folder_;
};

TEST_F(LogProgramTest, TheExitStatusSaysWhetherAnythingMatchedAndWhy) {
    fs::create_directories(folder_ / "log");
    Write("log/current", Join("alice") + Join("bob"));
    Write("not-ours", "root:x:0:0:root:/root:/bin/bash\n");
    // alice on from 1798160000 to 60 seconds later; a join whose stamp is
    // past its second's last nanosecond, which is damaged and has no time.
    fs::create_directories(folder_ / "stamped");
    Write("stamped/current", Stamped(Join("alice"), 1798160000) + Stamped(kLeave, 1798160060));
    Write("damaged", Stamped(Join("carol"), 1798160000, 1'000'000'000));
    const std::string d = "-D " + (folder_ / "log").string();
    const std::string stamped = " -D " + (folder_ / "stamped").string();
    const std::string damaged = " " + (folder_ / "damaged").string();
    const struct {
        std::string arguments;
        int status;
        const char* says;  // in the output or the message; null: there is none
    } cases[] = {
        {d, 0, "received from 198.18.1.5: join bob"},
        {d + " --name alice", 0, "join alice"},
        {d + " --name nobody", 1, nullptr},
        {d + " --kind errors", 1, nullptr},
        {d + " --since yesterday", 1, nullptr},  // no stamps: no time to match
        {"--json" + damaged, 0, "{\"time\": null, \"kind\": \"received\""},
        {"--since @0" + damaged, 1, nullptr},
        {"--until @1798160001" + damaged, 1, nullptr},
        {"sessions" + stamped, 0, "left"},
        {"sessions --since @1798160060" + stamped, 0, "alice"},  // ended then: it overlaps
        {"sessions --since @1798160061" + stamped, 1, nullptr},
        {"sessions --until @1798160000" + stamped, 0, "alice"},
        {"sessions --until @1798159999" + stamped, 1, nullptr},
        {"sessions " + d, 0, "still on"},
        {d + " --since 'not a time'", 2, "--since not a time: not a time"},
        {d + " --address 198.18.1", 2, "not an IPv4 address"},
        {d + " --kind everything", 2, "--kind takes"},
        {d + " --bogus", 2, "unknown option"},
        {"sessions --follow " + d, 2, "sessions takes neither"},
        {"-D " + (folder_ / "missing").string(), 3, "cannot read the log folder"},
        {(folder_ / "not-ours").string(), 3, "is not a log of the Tolvane server"},
        {(folder_ / "log/current").string() + " " + (folder_ / "missing").string(), 3, "join bob"},
        {"-D " + (folder_ / "empty").string(), 1, "empty: the server has logged nothing there yet"},
        {"-D " + folder_.string(), 3, "holds no file of the server's log"},
        {"-D " + (folder_ / "fifo").string(), 3, "fifo/current is a FIFO, not a file of the log: refused"},
        {"--follow -D " + (folder_ / "fifo").string(), 3, "fifo/current is a FIFO, not a file of the log: refused"},
        {(folder_ / "crlf").string(), 3, "crlf: its lines end in CR LF, as in a log converted for Windows; 2 of"},
    };
    fs::create_directories(folder_ / "empty");
    fs::create_directories(folder_ / "fifo");
    ASSERT_EQ(mkfifo((folder_ / "fifo/current").c_str(), 0600), 0);
    std::string crlf;
    for (const char c : Join("alice") + Join("bob")) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    Write("crlf", crlf);
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Run(c.arguments, out), c.status) << c.arguments << "\n" << out;
        if (c.says == nullptr) {
            EXPECT_EQ(out, "") << c.arguments;
        } else {
            EXPECT_NE(out.find(c.says), std::string::npos) << c.arguments << "\n" << out;
        }
    }
}

// The Windows service's folder: server.N.log from the highest N down, then
// server.log; other names passed over.
TEST_F(LogProgramTest, ReadsTheWindowsServicesFolderOldestFirst) {
    fs::create_directories(folder_ / "win");
    Write("win/server.log", Join("fourth"));
    Write("win/server.1.log", Join("third"));
    Write("win/server.2.log", Join("second"));
    Write("win/server.10.log", Join("first"));
    Write("win/server.01.log", Join("not-a-rotated-one"));
    Write("win/server.x.log", Join("nor-this"));
    std::string out;
    ASSERT_EQ(Run("-D " + (folder_ / "win").string(), out), 0) << out;
    const std::size_t first = out.find("join first");
    const std::size_t second = out.find("join second");
    const std::size_t third = out.find("join third");
    const std::size_t fourth = out.find("join fourth");
    EXPECT_TRUE(first < second && second < third && third < fourth && fourth != std::string::npos) << out;
    EXPECT_EQ(out.find("not-a-rotated-one"), std::string::npos) << out;
    EXPECT_EQ(out.find("nor-this"), std::string::npos) << out;
}

// A welcome as a server writes it: carol (198.18.1.9) joins, alice
// (198.18.1.5) hears of it, carol hears her own join, then of alice.
TEST_F(LogProgramTest, AWelcomeIsShownAsWhatItIsWhicheverBlocksAreShown) {
    const std::string notice = "TOLVANE/1.0\r\nCommand: 1\r\nTo: %s\r\nFrom: %s\r\nFrom-Address: %s\r\nPacket-Id: %d\r\n\r\n";
    auto sent = [&](const char* to, const char* name, const char* about, int id) {
        char text[256];
        (void)std::snprintf(text, sizeof text, notice.c_str(), to, name, about, id);
        return std::string(">> send to ") + to + "\n" + text + "\n";
    };
    Write("welcome.log", "<< received from 198.18.1.9\nTOLVANE/1.0\r\nCommand: 1\r\nFrom: carol\r\n\r\n\n" +
                             sent("198.18.1.5", "carol", "198.18.1.9", 4) + sent("198.18.1.9", "carol", "198.18.1.9", 5) +
                             sent("198.18.1.9", "alice", "198.18.1.5", 6));
    const std::string file = (folder_ / "welcome.log").string();
    std::string out;
    ASSERT_EQ(Run(file, out), 0) << out;
    EXPECT_EQ(out,
              "received from 198.18.1.9: join carol\n"
              "sent to 198.18.1.5: join carol from 198.18.1.9, packet 4\n"
              "sent to 198.18.1.9: join carol from 198.18.1.9, packet 5\n"
              "sent to 198.18.1.9: welcome: alice from 198.18.1.5 is on, packet 6\n");
    // The join it follows is not shown, and still tells.
    ASSERT_EQ(Run("--address 198.18.1.5 --kind sent " + file, out), 0) << out;
    EXPECT_EQ(out,
              "sent to 198.18.1.5: join carol from 198.18.1.9, packet 4\n"
              "sent to 198.18.1.9: welcome: alice from 198.18.1.5 is on, packet 6\n");
    ASSERT_EQ(Run("sessions " + file, out), 0) << out;
    // alice, known before as a recipient alone, by the name the welcome gives.
    EXPECT_EQ(out,
              "carol            198.18.1.9       before the log      - still on\n"
              "alice            198.18.1.5       before the log      - still on\n");
}


// A clock stepped back 2:48:20 between a join and its leave.
TEST_F(LogProgramTest, ASessionAcrossAClockSteppedBackShowsTheStep) {
    const std::string leave = "<< received from 198.18.1.5\nTOLVANE/1.0\r\nCommand: 2\r\n\r\n\n";
    Write("stepped", Stamped(Join("alice"), 1798160000) + Stamped(leave, 1798160000 - 10100));
    std::string out;
    EXPECT_EQ(Run("sessions " + (folder_ / "stepped").string(), out), 0);
    EXPECT_NE(out.find("(the clock went back 2:48:20)  left"), std::string::npos) << out;
    EXPECT_EQ(out.find(":-"), std::string::npos) << out;
    EXPECT_EQ(Run("sessions --json " + (folder_ / "stepped").string(), out), 0);
    EXPECT_NE(out.find("\"seconds\": null, \"clock_went_back_seconds\": 10100, \"end\": \"left\""), std::string::npos) << out;
}

// tolvane-log --follow with `arguments`, its output read as it comes.
class Follower {
public:
    explicit Follower(const std::vector<std::string>& arguments) {
        int output[2];
        int errors[2];
        if (pipe(output) != 0 || pipe(errors) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(output[1], STDOUT_FILENO);
            dup2(errors[1], STDERR_FILENO);
            close(output[0]);
            close(errors[0]);
            std::vector<char*> argv = {const_cast<char*>("tolvane-log"), const_cast<char*>("--follow")};
            for (const std::string& word : arguments) {
                argv.push_back(const_cast<char*>(word.c_str()));
            }
            argv.push_back(nullptr);
            execv(TOLVANE_LOG_PATH, argv.data());
            _exit(127);
        }
        close(output[1]);
        close(errors[1]);
        out_ = output[0];
        err_ = errors[0];
    }
    ~Follower() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        close(out_);
        close(err_);
    }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // Reads what comes until the output holds `text` `times` times, or the
    // time is up (5 s).
    bool WaitFor(const std::string& text, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Count(seen_, text) < times && std::chrono::steady_clock::now() < deadline) {
            Read(100);
        }
        return Count(seen_, text) >= times;
    }
    // What it said on standard error so far.
    std::string Errors() {
        Read(0);
        return said_;
    }
    const std::string& Seen() const { return seen_; }

    static std::size_t Count(const std::string& in, const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }

private:
    void Read(int milliseconds) {
        pollfd wait[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(wait, 2, milliseconds) <= 0) {
            return;
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if ((wait[i].revents & POLLIN) != 0) {
                const ssize_t count = read(wait[i].fd, buffer, sizeof buffer);
                if (count > 0) {
                    (i == 0 ? seen_ : said_).append(buffer, static_cast<std::size_t>(count));
                }
            }
        }
    }
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string seen_;
    std::string said_;
};

// A closed file's name for the `n`th second of a day in 2027.
std::string ClosedName(unsigned n) {
    char name[32];
    (void)std::snprintf(name, sizeof name, "@40000000%08x00000000.s", 0x6b2dcdda + n);
    return name;
}

// Begins near the end; then every file closed between two of its looks, in
// order, however many; a truncated, removed or replaced current, as tail -F.
TEST_F(LogProgramTest, FollowMissesNothingAndBeginsNearTheEnd) {
    fs::create_directories(folder_ / "log");
    std::string older;
    for (int i = 0; i < 15; ++i) {
        older += Join("old-" + std::to_string(i) + "-");
    }
    Write("log/" + ClosedName(0), older);
    Write("log/current", Join("current-0-"));
    Follower follower({"-D", (folder_ / "log").string()});
    ASSERT_TRUE(follower.WaitFor("join current-0-")) << follower.Seen();
    EXPECT_EQ(follower.Seen().find("join old-5-"), std::string::npos) << follower.Seen();
    EXPECT_NE(follower.Seen().find("join old-6-"), std::string::npos) << follower.Seen();
    EXPECT_EQ(Follower::Count(follower.Seen(), "received from"), 10U) << follower.Seen();

    // A burst of rotations, far faster than it looks.
    constexpr unsigned kBurst = 60;
    Write("log/current", Join("current-1-"), std::ios::app);
    fs::rename(folder_ / "log/current", folder_ / "log" / ClosedName(1));
    for (unsigned n = 2; n < kBurst; ++n) {
        Write("log/" + ClosedName(n), Join("burst-" + std::to_string(n) + "-"));
    }
    Write("log/current", Join("current-2-"));
    ASSERT_TRUE(follower.WaitFor("join current-2-")) << follower.Seen();
    std::size_t at = follower.Seen().find("join current-1-");
    EXPECT_NE(at, std::string::npos);
    for (unsigned n = 2; n < kBurst; ++n) {
        const std::size_t next = follower.Seen().find("join burst-" + std::to_string(n) + "-");
        EXPECT_TRUE(next != std::string::npos && next > at) << n << "\n" << follower.Seen();
        at = next;
    }

    // Truncated in place, then written again: read from its start.
    fs::resize_file(folder_ / "log/current", 0);
    Write("log/current", Join("after-truncation-"), std::ios::app);
    ASSERT_TRUE(follower.WaitFor("join after-truncation-")) << follower.Seen() << follower.Errors();
    EXPECT_NE(follower.Errors().find("current was truncated: reading it again from its start"), std::string::npos);

    // Removed, said once a moment has passed; back, followed again.
    fs::remove(folder_ / "log/current");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (follower.Errors().find("current was removed: waiting for it to come back") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        const timespec pause{0, 50'000'000};
        (void)nanosleep(&pause, nullptr);
    }
    EXPECT_NE(follower.Errors().find("current was removed: waiting for it to come back"), std::string::npos);
    Write("log/current", Join("back-again-"));
    ASSERT_TRUE(follower.WaitFor("join back-again-")) << follower.Seen() << follower.Errors();
    EXPECT_NE(follower.Errors().find("current is there again: following it"), std::string::npos);

    // Replaced by another file: the new one from its start.
    Write("log/replacement", Join("replaced-"));
    fs::rename(folder_ / "log/replacement", folder_ / "log/current");
    ASSERT_TRUE(follower.WaitFor("join replaced-")) << follower.Seen();
    for (const char* once : {"join current-1-", "join burst-2-", "join back-again-", "join current-0-"}) {
        EXPECT_EQ(Follower::Count(follower.Seen(), once), 1U) << once << "\n" << follower.Seen();
    }
}

// A folder of "current" alone, and a file named: the last 10 blocks too.
TEST_F(LogProgramTest, FollowBeginsWithTheLastTenBlocksOfAnyLog) {
    fs::create_directories(folder_ / "log");
    std::string joins;
    for (int i = 0; i < 15; ++i) {
        joins += Join("n" + std::to_string(i) + "-");
    }
    Write("log/current", joins);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-D", (folder_ / "log").string()}, {(folder_ / "log/current").string()}}) {
        Follower follower(arguments);
        ASSERT_TRUE(follower.WaitFor("join n14-")) << arguments[0];
        EXPECT_EQ(Follower::Count(follower.Seen(), "received from"), 10U) << arguments[0] << "\n" << follower.Seen();
        EXPECT_NE(follower.Seen().find("join n5-"), std::string::npos) << arguments[0];
    }
}

TEST_F(LogProgramTest, FollowReadsOnAcrossARotationAsTailDoes) {
    fs::create_directories(folder_ / "log");
    Write("log/current", Join("before"));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const std::string directory = (folder_ / "log").string();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        execl(TOLVANE_LOG_PATH, "tolvane-log", "--follow", "-D", directory.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string seen;
    // Reads what comes until `text` has, or the time is up.
    auto waitFor = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{pipeEnds[0], POLLIN, 0};
            if (poll(&wait, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t count = read(pipeEnds[0], buffer, sizeof buffer);
                if (count <= 0) {
                    break;
                }
                seen.append(buffer, static_cast<std::size_t>(count));
            }
        }
        return seen.find(text) != std::string::npos;
    };
    EXPECT_TRUE(waitFor("join before")) << seen;
    Write("log/current", Join("grown"), std::ios::app);
    EXPECT_TRUE(waitFor("join grown")) << seen;
    // The writer's rotation: what came last into the old file, then a new one.
    Write("log/current", Join("last-in-old"), std::ios::app);
    fs::rename(folder_ / "log/current", folder_ / "log/@400000006b2dcdda0c931321.s");
    Write("log/current", Join("first-in-new"));
    EXPECT_TRUE(waitFor("join first-in-new")) << seen;
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipeEnds[0]);
    const std::size_t old = seen.find("join last-in-old");
    EXPECT_NE(old, std::string::npos) << seen;
    EXPECT_LT(old, seen.find("join first-in-new")) << seen;
    EXPECT_EQ(seen.find("join before"), seen.rfind("join before")) << "read twice:\n" << seen;
}

}  // namespace
