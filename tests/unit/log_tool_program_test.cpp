// tolvane-log itself: its exit statuses and --follow across a rotation, on
// log folders of its own making.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kJoin = "<< received from 198.18.1.5\nTOLVANE/1.0\r\nCommand: 1\r\nFrom: %s\r\n\r\n\n";

std::string Join(const std::string& name) {
    char text[160];
    (void)std::snprintf(text, sizeof text, kJoin, name.c_str());
    return text;
}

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
    const std::string d = "-D " + (folder_ / "log").string();
    const struct {
        std::string arguments;
        int status;
        const char* says;  // in the output or the message
    } cases[] = {
        {d, 0, "received from 198.18.1.5: join bob"},
        {d + " --name alice", 0, "join alice"},
        {d + " --name nobody", 1, ""},
        {d + " --kind errors", 1, ""},
        {d + " --since yesterday", 1, ""},  // no stamps: no time to match
        {"sessions " + d, 0, "still on"},
        {d + " --since 'not a time'", 2, "--since not a time: not a time"},
        {d + " --address 198.18.1", 2, "not an IPv4 address"},
        {d + " --kind everything", 2, "--kind takes"},
        {d + " --bogus", 2, "unknown option"},
        {"sessions --follow " + d, 2, "sessions takes neither"},
        {"-D " + (folder_ / "missing").string(), 3, "cannot read the log folder"},
        {(folder_ / "not-ours").string(), 3, "is not a log of the Tolvane server"},
        {(folder_ / "log/current").string() + " " + (folder_ / "missing").string(), 3, "join bob"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Run(c.arguments, out), c.status) << c.arguments << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.arguments << "\n" << out;
    }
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
