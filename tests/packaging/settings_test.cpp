// The service's settings as its scripts read them: the log writer run with a
// stand-in for s6-log that records the arguments it is given, and the check
// that runs before the server starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string output;  // standard error, or what the stand-in was given
};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("tolvane-settings-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        std::ofstream(folder_ / "s6-log") << "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$0.called\"\n";
        fs::permissions(folder_ / "s6-log", fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Runs a script of the package's with the settings given (NAME=value
    // words; unset otherwise) and the stand-in first on the PATH.
    Outcome Run(const std::string& script, const std::string& settings,
                const std::string& arguments = "/var/log/x") {
        fs::remove(folder_ / "s6-log.called");
        const std::string command = "env -u TOLVANE_PORT -u TOLVANE_LOG_MAX_SIZE -u TOLVANE_LOG_FILES -u TOLVANE_LOG_TIMESTAMPS PATH=" +
                                    folder_.string() + ":/usr/bin:/bin " + settings + " sh " TOLVANE_PACKAGING "/" +
                                    script + " " + arguments + " 2>" + (folder_ / "stderr").string();
        Outcome outcome;
        const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): a command of our own making
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream called(folder_ / "s6-log.called");
        std::ifstream errors(folder_ / "stderr");
        std::getline(outcome.status == 0 ? called : errors, outcome.output);
        return outcome;
    }

    fs::path folder_;
};

TEST_F(SettingsTest, TheLogWriterGivesS6LogTheSizeAndFilesAsDecimalNumbers) {
    const struct {
        const char* settings;
        int status;
        const char* output;  // s6-log's arguments, or the start of the refusal
    } cases[] = {
        {"", 0, "-b -- n7 s104857600 t /var/log/x"},
        {"TOLVANE_LOG_MAX_SIZE=4K", 0, "-b -- n7 s4096 t /var/log/x"},
        {"TOLVANE_LOG_MAX_SIZE=4096", 0, "-b -- n7 s4096 t /var/log/x"},
        {"TOLVANE_LOG_MAX_SIZE=0000004096", 0, "-b -- n7 s4096 t /var/log/x"},
        {"TOLVANE_LOG_MAX_SIZE=010K", 0, "-b -- n7 s10240 t /var/log/x"},
        {"TOLVANE_LOG_MAX_SIZE=3m", 0, "-b -- n7 s3145728 t /var/log/x"},
        {"TOLVANE_LOG_MAX_SIZE=268435455", 0, "-b -- n7 s268435455 t /var/log/x"},
        {"TOLVANE_LOG_FILES=2", 0, "-b -- n1 s104857600 t /var/log/x"},
        {"TOLVANE_LOG_FILES=0010", 0, "-b -- n9 s104857600 t /var/log/x"},
        {"TOLVANE_LOG_FILES=9999", 0, "-b -- n9998 s104857600 t /var/log/x"},
        // Every line stamped, unless asked not to.
        {"TOLVANE_LOG_TIMESTAMPS=yes", 0, "-b -- n7 s104857600 t /var/log/x"},
        {"TOLVANE_LOG_TIMESTAMPS=no", 0, "-b -- n7 s104857600 /var/log/x"},
        {"TOLVANE_LOG_TIMESTAMPS=off", 2, "tolvane-server log writer: TOLVANE_LOG_TIMESTAMPS=off is neither yes nor no"},
        {"TOLVANE_LOG_MAX_SIZE=4095", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=4095 is 4095 bytes; it must be"},
        {"TOLVANE_LOG_MAX_SIZE=08", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=08 is 8 bytes; it must be"},
        {"TOLVANE_LOG_MAX_SIZE=256M", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=256M is 268435456 bytes"},
        {"TOLVANE_LOG_MAX_SIZE=10MB", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=10MB is not a number of"},
        {"TOLVANE_LOG_MAX_SIZE=-4K", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=-4K is not a number of"},
        {"TOLVANE_LOG_MAX_SIZE=9999999999K", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=9999999999K is too large"},
        {"TOLVANE_LOG_FILES=1", 2, "tolvane-server log writer: TOLVANE_LOG_FILES=1 keeps too few; it must be from 2"},
        {"TOLVANE_LOG_FILES=0009x", 2, "tolvane-server log writer: TOLVANE_LOG_FILES=0009x is not a whole number"},
        {"TOLVANE_LOG_FILES=10000", 2, "tolvane-server log writer: TOLVANE_LOG_FILES=10000 is too large"},
    };
    for (const auto& c : cases) {
        const Outcome got = Run("log-writer", c.settings);
        EXPECT_EQ(got.status, c.status) << c.settings << "\n" << got.output;
        EXPECT_EQ(got.output.rfind(c.output, 0), 0U) << c.settings << "\n" << got.output;
    }
}

TEST_F(SettingsTest, TheCheckBeforeTheStartRefusesAPortTheServerWouldMisread) {
    const struct {
        const char* settings;
        int status;
        const char* message;  // the refusal's start, or the server's arguments
    } cases[] = {
        {"", 0, "--server 2427"},
        {"TOLVANE_PORT=2427", 0, "--server 2427"},
        {"TOLVANE_PORT=02427", 0, "--server 2427"},
        {"TOLVANE_PORT=1", 0, "--server 1"},
        {"TOLVANE_PORT=65535", 0, "--server 65535"},
        {"TOLVANE_PORT=", 2, "tolvane-server settings: TOLVANE_PORT= is not a whole number; it must be a whole number"},
        {"TOLVANE_PORT=abc", 2, "tolvane-server settings: TOLVANE_PORT=abc is not a whole number"},
        {"TOLVANE_PORT=3000x", 2, "tolvane-server settings: TOLVANE_PORT=3000x is not a whole number"},
        {"TOLVANE_PORT=0", 2, "tolvane-server settings: TOLVANE_PORT=0 is out of range; it must be a whole number "
                              "from 1 to 65535"},
        {"TOLVANE_PORT=65536", 2, "tolvane-server settings: TOLVANE_PORT=65536 is out of range"},
        {"TOLVANE_PORT=99999999999999999999", 2, "tolvane-server settings: TOLVANE_PORT=99999999999999999999 is too"},
        // The log's settings too, before the server writes a line.
        {"TOLVANE_LOG_FILES=1", 2, "tolvane-server settings: TOLVANE_LOG_FILES=1 keeps too few"},
        {"TOLVANE_LOG_TIMESTAMPS=1", 2, "tolvane-server settings: TOLVANE_LOG_TIMESTAMPS=1 is neither yes nor no"},
    };
    for (const auto& c : cases) {
        // The server's stand-in records what it is started with.
        const Outcome got = Run("check-settings", c.settings, (folder_ / "s6-log").string() + " --server");
        EXPECT_EQ(got.status, c.status) << c.settings << "\n" << got.output;
        EXPECT_EQ(got.output.rfind(c.message, 0), 0U) << c.settings << "\n" << got.output;
    }
}

}  // namespace
