// The service's settings as its scripts read them: the log writer run with a
// stand-in for s6-log that records the arguments it is given, and the check
// that runs before the server starts (and alone, for tolvane-check-settings),
// each with nothing in its environment but the settings given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "net/allow_list.h"
#include "relay/forget_members.h"
#include "relay/time_span.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string output;  // standard error's first line, or what the stand-in was given
    std::string errors;  // all of standard error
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
    // words, shell-quoted where need be; nothing else set) and the stand-in
    // first on the PATH, behind `prefix` (a command that runs it).
    Outcome Run(const std::string& script, const std::string& settings,
                const std::string& arguments = "/var/log/x", const std::string& prefix = "") {
        fs::remove(folder_ / "s6-log.called");
        const std::string command = prefix + " env -i PATH=" + folder_.string() + ":/usr/bin:/bin " + settings +
                                    " sh " TOLVANE_PACKAGING "/" + script + " " + arguments + " 2>" +
                                    (folder_ / "stderr").string();
        Outcome outcome;
        const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): a command of our own making
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream called(folder_ / "s6-log.called");
        std::ifstream errors(folder_ / "stderr");
        outcome.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
        if (outcome.status == 0) {
            std::getline(called, outcome.output);
        } else {
            outcome.output = outcome.errors.substr(0, outcome.errors.find('\n'));
        }
        return outcome;
    }

    // The server's stand-in, which records what it is started with.
    std::string Server() const { return (folder_ / "s6-log").string() + " --server"; }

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
        {"TOLVANE_LOG_MAX_SIZE=1G", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=1G is 1073741824 bytes"},
        {"TOLVANE_LOG_MAX_SIZE=10MB", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=10MB is not a number of"},
        {"TOLVANE_LOG_MAX_SIZE=-4K", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=-4K is not a number of"},
        {"TOLVANE_LOG_MAX_SIZE=9999999999K", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=9999999999K is too large"},
        {"TOLVANE_LOG_FILES=1", 2, "tolvane-server log writer: TOLVANE_LOG_FILES=1 keeps too few; it must be from 2"},
        {"TOLVANE_LOG_FILES=0009x", 2, "tolvane-server log writer: TOLVANE_LOG_FILES=0009x is not a whole number"},
        {"TOLVANE_LOG_FILES=10000", 2, "tolvane-server log writer: TOLVANE_LOG_FILES=10000 is too large"},
        // No other base and no sign: the writer would rotate at another size.
        {"TOLVANE_LOG_FILES=0x9", 2, "tolvane-server log writer: TOLVANE_LOG_FILES=0x9 is not a whole number"},
        {"TOLVANE_LOG_FILES=+9", 2, "tolvane-server log writer: TOLVANE_LOG_FILES=+9 is not a whole number"},
        {"TOLVANE_LOG_MAX_SIZE=0x10K", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE=0x10K is not a number of"},
        // An empty value is refused like any other, for every setting.
        {"TOLVANE_LOG_MAX_SIZE=", 2, "tolvane-server log writer: TOLVANE_LOG_MAX_SIZE= is empty (leave it out for the "
                                     "default, 100M); it must be bytes"},
        {"TOLVANE_LOG_FILES=", 2, "tolvane-server log writer: TOLVANE_LOG_FILES= is empty (leave it out for the "
                                  "default, 8); it must be from 2"},
    };
    for (const auto& c : cases) {
        const Outcome got = Run("log-writer", c.settings);
        EXPECT_EQ(got.status, c.status) << c.settings << "\n" << got.output;
        EXPECT_EQ(got.output.rfind(c.output, 0), 0U) << c.settings << "\n" << got.output;
    }
}

// No name in the environment makes a script of the service read another
// file as shell: the log writer reads its own settings.sh beside it, whatever
// is set.
TEST_F(SettingsTest, NoSettingMakesTheLogWriterRunAFile) {
    const fs::path planted = folder_ / "planted.sh";
    std::ofstream(planted) << "touch " << (folder_ / "ran").string() << "\n";
    const Outcome got = Run("log-writer", "TOLVANE_SETTINGS=" + planted.string());
    EXPECT_EQ(got.status, 0) << got.errors;
    EXPECT_EQ(got.output, "-b -- n7 s104857600 t /var/log/x");
    EXPECT_FALSE(fs::exists(folder_ / "ran"));
}

// Settings lowered by a reload, which restarts the writer: the folder is
// brought within the new bound before it writes again, the oldest files
// going first.
TEST_F(SettingsTest, TheLogWriterBringsTheFolderWithinALoweredBound) {
    const struct {
        const char* settings;
        std::size_t size;  // of each of the 6 closed files
        std::size_t kept;  // the newest ones kept
    } cases[] = {
        {"", 5000, 6},
        {"TOLVANE_LOG_FILES=3", 1000, 2},
        {"TOLVANE_LOG_FILES=8 TOLVANE_LOG_MAX_SIZE=4096", 5000, 5},  // 7 of 4096 bytes hold 5 of 5000
        {"TOLVANE_LOG_FILES=2 TOLVANE_LOG_MAX_SIZE=4096", 5000, 0},
    };
    const fs::path log = folder_ / "log";
    for (const auto& c : cases) {
        fs::remove_all(log);
        fs::create_directories(log);
        std::vector<std::string> names;
        for (int i = 0; i < 6; ++i) {
            names.push_back("@40000000" + std::to_string(69000000 + i) + "00000000.s");
            std::ofstream(log / names.back()) << std::string(c.size, 'x');
        }
        std::ofstream(log / "current") << "kept\n";
        std::ofstream(log / "lock") << "";
        const Outcome got = Run("log-writer", c.settings, log.string());
        EXPECT_EQ(got.status, 0) << c.settings << "\n" << got.errors;
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(fs::exists(log / names[i]), i >= names.size() - c.kept) << c.settings << " " << names[i];
        }
        EXPECT_TRUE(fs::exists(log / "current") && fs::exists(log / "lock")) << c.settings;
        const bool said = got.errors.find("removed the " + std::to_string(names.size() - c.kept) +
                                          " oldest log files, which the settings no longer keep") != std::string::npos;
        EXPECT_EQ(said, c.kept != names.size()) << c.settings << "\n" << got.errors;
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
        {"TOLVANE_PORT=65535", 0, "--server 65535"},
        {"TOLVANE_PORT=", 2, "tolvane-server settings: TOLVANE_PORT= is empty (leave it out for the default, 2427); "
                             "it must be a whole number from 1 to 65535"},
        {"TOLVANE_PORT=abc", 2, "tolvane-server settings: TOLVANE_PORT=abc is not a whole number"},
        {"TOLVANE_PORT=3000x", 2, "tolvane-server settings: TOLVANE_PORT=3000x is not a whole number"},
        // The server reads its argument as atoi does: these would be ports 1 and 5.
        {"TOLVANE_PORT=1x2", 2, "tolvane-server settings: TOLVANE_PORT=1x2 is not a whole number"},
        {"TOLVANE_PORT=+5", 2, "tolvane-server settings: TOLVANE_PORT=+5 is not a whole number"},
        {"TOLVANE_PORT=-1", 2, "tolvane-server settings: TOLVANE_PORT=-1 is not a whole number"},
        {"'TOLVANE_PORT= 5'", 2, "tolvane-server settings: TOLVANE_PORT= 5 is not a whole number"},
        {"TOLVANE_PORT=0x10", 2, "tolvane-server settings: TOLVANE_PORT=0x10 is not a whole number"},
        {"TOLVANE_PORT=0", 2, "tolvane-server settings: TOLVANE_PORT=0 is out of range; it must be a whole number "
                              "from 1 to 65535"},
        {"TOLVANE_PORT=65536", 2, "tolvane-server settings: TOLVANE_PORT=65536 is out of range"},
        {"TOLVANE_PORT=99999999999999999999", 2, "tolvane-server settings: TOLVANE_PORT=99999999999999999999 is too"},
        // The log's settings too, before the server writes a line.
        {"TOLVANE_LOG_FILES=1", 2, "tolvane-server settings: TOLVANE_LOG_FILES=1 keeps too few"},
        {"TOLVANE_LOG_TIMESTAMPS=1", 2, "tolvane-server settings: TOLVANE_LOG_TIMESTAMPS=1 is neither yes nor no"},
        // The welcome, which the server reads from its environment as strictly.
        {"TOLVANE_WELCOME=on", 0, "--server 2427"},
        {"TOLVANE_WELCOME=off", 0, "--server 2427"},
        {"TOLVANE_WELCOME=yes", 2, "tolvane-server settings: TOLVANE_WELCOME=yes is neither on nor off; it must be "
                                   "on or off"},
        {"TOLVANE_WELCOME=On", 2, "tolvane-server settings: TOLVANE_WELCOME=On is neither on nor off"},
        {"TOLVANE_WELCOME=", 2, "tolvane-server settings: TOLVANE_WELCOME= is empty (leave it out for the default, "
                                "off); it must be on or off"},
        // The rate limit, as the server reads it.
        {"TOLVANE_RATE_LIMIT=on", 0, "--server 2427"},
        {"TOLVANE_RATE_LIMIT=off", 0, "--server 2427"},
        {"TOLVANE_RATE_LIMIT=10/s", 0, "--server 2427"},
        {"TOLVANE_RATE_LIMIT=100000/s,100000", 0, "--server 2427"},
        {"TOLVANE_RATE_LIMIT=0050/s,007", 0, "--server 2427"},
        {"TOLVANE_RATE_LIMIT=", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT= is empty (leave it out for the "
                                   "default, on); it must be off, on, N/s or N/s,B"},
        {"TOLVANE_RATE_LIMIT=ON", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=ON is not a rate limit"},
        {"TOLVANE_RATE_LIMIT=10", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=10 is not a rate limit"},
        {"TOLVANE_RATE_LIMIT=10/m", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=10/m is not a rate limit"},
        {"TOLVANE_RATE_LIMIT=10/s,", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=10/s, is not a whole number"},
        {"TOLVANE_RATE_LIMIT=10/s/s", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=10/s/s is not a rate limit"},
        {"TOLVANE_RATE_LIMIT=+1/s", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=+1/s is not a whole number"},
        {"TOLVANE_RATE_LIMIT=0/s", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=0/s is out of range"},
        {"TOLVANE_RATE_LIMIT=10/s,0", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=10/s,0 is out of range"},
        {"TOLVANE_RATE_LIMIT=100001/s", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=100001/s is out of range"},
        {"TOLVANE_RATE_LIMIT=1/s,9999999", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=1/s,9999999 is too large"},
        {"'TOLVANE_RATE_LIMIT=*/s'", 2, "tolvane-server settings: TOLVANE_RATE_LIMIT=*/s is not a whole number"},
    };
    for (const auto& c : cases) {
        const Outcome got = Run("check-settings", c.settings, Server());
        EXPECT_EQ(got.status, c.status) << c.settings << "\n" << got.output;
        EXPECT_EQ(got.output.rfind(c.message, 0), 0U) << c.settings << "\n" << got.output;
    }
}

// The allow-list is checked by the same rules the server reads it by: each
// value is taken by both or refused by both, the refusal named.
TEST_F(SettingsTest, TheCheckAndTheServerTakeAndRefuseTheSameAllowLists) {
    std::string sixtyFour;
    for (int i = 0; i < 64; ++i) {
        sixtyFour += "10.0." + std::to_string(i) + ".0/24 ";
    }
    const struct {
        std::string value;
        const char* refusal;  // the start of what the check says after "TOLVANE_ALLOW=VALUE ", or null
    } cases[] = {
        {"198.18.0.0/15", nullptr},
        {"198.18.0.0/15 10.1.2.0/24", nullptr},
        {" 198.18.1.5\t10.0.0.0/8 ", nullptr},
        {"0.0.0.0/0", nullptr},
        {"255.255.255.255/32", nullptr},
        {sixtyFour, nullptr},
        {sixtyFour + "10.1.0.0/16", "has 10.1.0.0/16, which is one network too many"},
        {"", "is empty (leave it out for the default, everyone)"},
        {"  ", "names no network"},
        {"198.18.1.5/15", "has 198.18.1.5/15, which has bits set in its host part"},
        {"198.18.0.0/15 10.1.2.1/24", "has 10.1.2.1/24, which has bits set in its host part"},
        {"198.18.0.0/33", "has 198.18.0.0/33, which has no prefix length from 0 to 32"},
        {"198.18.0.0/015", "has 198.18.0.0/015, which has no prefix length"},
        {"198.18.0.0/", "has 198.18.0.0/, which has no prefix length"},
        {"198.18.0.0/1/5", "has 198.18.0.0/1/5, which has no prefix length"},
        {"198.018.0.0/15", "has 198.018.0.0/15, which is not an IPv4 network"},
        {"198.18.0/15", "has 198.18.0/15, which is not an IPv4 network"},
        {"198.18.0.0./15", "has 198.18.0.0./15, which is not an IPv4 network"},
        {"256.18.0.0/8", "has 256.18.0.0/8, which is not an IPv4 network"},
        {"198.18.0.0/15,10.0.0.0/8", "has 198.18.0.0/15,10.0.0.0/8, which has no prefix length"},
        {"localhost", "has localhost, which is not an IPv4 network"},
        {"*", "has *, which is not an IPv4 network"},
        {"198.18.0.0/15 \x1b[2J", "has \\x1b[2J, which is not an IPv4 network"},
    };
    for (const auto& c : cases) {
        // The value as the shell's printf makes it, a tab or an escape included.
        const std::string setting = "\"TOLVANE_ALLOW=$(printf '" + c.value + "')\"";
        const Outcome got = Run("check-settings", setting, Server());
        tolvane::AllowList list;
        tolvane::AllowProblem problem;
        std::string value = c.value;
        for (std::size_t at = value.find('\\'); at != std::string::npos; at = value.find('\\', at + 1)) {
            value.replace(at, 2, value[at + 1] == 't' ? "\t" : "\x1b");
        }
        const int read = tolvane::ReadAllowList(value, list, problem);
        if (c.refusal == nullptr) {
            EXPECT_EQ(got.status, 0) << c.value << "\n" << got.errors;
            EXPECT_EQ(read, 0) << c.value << ": " << problem.why;
            continue;
        }
        EXPECT_EQ(got.status, 2) << c.value;
        EXPECT_NE(got.output.find(std::string(" ") + c.refusal), std::string::npos) << c.value << "\n" << got.output;
        // The server refuses all but the empty value alike (unset is
        // everyone; set and empty, it finds no network).
        EXPECT_EQ(read, -1) << c.value;
    }
}

// The forget settings: the check before the start and the server read a
// time span alike, so that a value the check passes is one the server takes.
TEST_F(SettingsTest, TheForgetSettingsAreCheckedAsTheServerReadsThem) {
    const std::vector<std::string> values = {
        "10s", "1h 30min", "1h30min", "7d", "90", "2 weeks", "3650d", "1y", "500ms", "9999ms", "10000ms", "5s", "",
        " ", "1.5h", "-10s", "10 parsecs", "10S", "3651d", "99999999999999999999s", "100y 1s", "10s,", "s",
        "120M", "119M"};
    for (const std::string name : {"TOLVANE_FORGET_UNREACHABLE", "TOLVANE_FORGET_SILENT"}) {
        for (const std::string& value : values) {
            std::int64_t milliseconds = 0;
            const char* why = nullptr;
            const bool takes = tolvane::ReadTimeSpan(value, milliseconds, why) == 0 &&
                               milliseconds >= tolvane::kLeastForgetMilliseconds &&
                               milliseconds <= tolvane::kMostForgetMilliseconds;
            std::string setting = name;
            setting += '=';
            setting += value;
            const Outcome got = Run("check-settings", "'" + setting + "'", Server());
            EXPECT_EQ(got.status, takes ? 0 : 2) << setting << "\n" << got.errors;
            if (!takes) {
                std::string refusal = "tolvane-server settings: ";
                refusal += setting;
                refusal += ' ';
                EXPECT_EQ(got.output.rfind(refusal, 0), 0U) << got.output;
            }
        }
    }
    EXPECT_EQ(Run("check-settings", "TOLVANE_FORGET_SILENT=7d TOLVANE_FORGET_UNREACHABLE=1h", Server()).output,
              "--server 2427");
}

// The unit gives the server no privilege: a port below the system's first
// unprivileged one would fail its bind, after the check, and with the start
// the store. The check refuses it first, unless it may bind it itself.
TEST_F(SettingsTest, TheCheckRefusesAPrivilegedPortToAServiceWithoutThePrivilege) {
    std::ifstream sysctl("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int first = 1024;
    sysctl >> first;
    if (first <= 1) {
        GTEST_SKIP() << "every port is unprivileged here (net.ipv4.ip_unprivileged_port_start=" << first << ")";
    }
    // As root, without CAP_NET_BIND_SERVICE, as the unit runs it.
    const std::string unprivileged = getuid() == 0 ? "setpriv --inh-caps=-net_bind_service --bounding-set=-net_bind_service" : "";
    const std::string below = std::to_string(first - 1);
    const Outcome refused = Run("check-settings", "TOLVANE_PORT=" + below, Server(), unprivileged);
    EXPECT_EQ(refused.status, 2) << refused.errors;
    EXPECT_EQ(refused.output, "tolvane-server settings: TOLVANE_PORT=" + below +
                                  " needs a privilege the service does not have (ports below " +
                                  std::to_string(first) +
                                  " are privileged here, net.ipv4.ip_unprivileged_port_start); it must be a whole "
                                  "number from " +
                                  std::to_string(first) + " to 65535");
    const Outcome allowed = Run("check-settings", "TOLVANE_PORT=" + std::to_string(first), Server(), unprivileged);
    EXPECT_EQ(allowed.status, 0) << allowed.errors;
    EXPECT_EQ(allowed.output, "--server " + std::to_string(first));
    if (getuid() == 0) {
        const Outcome privileged = Run("check-settings", "TOLVANE_PORT=" + below, Server());
        EXPECT_EQ(privileged.status, 0) << privileged.errors;
    }
}

TEST_F(SettingsTest, EveryProblemIsNamedInOneLineOfItsOwnBeforeTheStartFails) {
    const Outcome got = Run("check-settings", "TOLVANE_PORT=abc TOLVANE_LOG_MAX_SIZE=1 TOLVANE_LOG_FILES=x", Server());
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.errors,
              "tolvane-server settings: TOLVANE_PORT=abc is not a whole number; it must be a whole number from 1 to "
              "65535\n"
              "tolvane-server settings: TOLVANE_LOG_MAX_SIZE=1 is 1 bytes; it must be bytes, or a number with K, M or G "
              "(times 1024, 1024^2, 1024^3), from 4096 to 268435455 (256M less one byte)\n"
              "tolvane-server settings: TOLVANE_LOG_FILES=x is not a whole number; it must be from 2 to 9999: the "
              "current file and at least one before it\n");
    // Under systemd, each carries its priority for the journal.
    const Outcome journal = Run("check-settings", "JOURNAL_STREAM=1:2 TOLVANE_PORT=abc TOLVANE_PROT=1", Server());
    EXPECT_NE(journal.errors.find("<4>tolvane-server settings: TOLVANE_PROT=1 is not"), std::string::npos)
        << journal.errors;
    EXPECT_NE(journal.errors.find("<3>tolvane-server settings: TOLVANE_PORT=abc is not"), std::string::npos)
        << journal.errors;
}

// A value is shown as the programs beside the server show bytes: nothing in
// it can cut the line short or reach the terminal raw.
TEST_F(SettingsTest, ARefusalShowsTheValueByteSafe) {
    const struct {
        const char* settings;  // shell words
        const char* shown;
    } cases[] = {
        {"'TOLVANE_PORT=a\\cb'", "TOLVANE_PORT=a\\\\cb is not a whole number"},
        {"\"TOLVANE_PORT=$(printf '\\033[2J')\"", "TOLVANE_PORT=\\x1b[2J is not a whole number"},
        {"\"TOLVANE_LOG_FILES=$(printf '1\\n2')\"", "TOLVANE_LOG_FILES=1\\x0a2 is not a whole number"},
        {"\"TOLVANE_LOG_MAX_SIZE=$(printf '%%s\\377')\"", "TOLVANE_LOG_MAX_SIZE=%s\\xff is not a number"},
        {"\"TOLVANE_PORT=$(printf '1\\1772')\"", "TOLVANE_PORT=1\\x7f2 is not a whole number"},
        {"\"TOLVANE_PORT=$(printf '~ 1')\"", "TOLVANE_PORT=~ 1 is not a whole number"},
    };
    for (const auto& c : cases) {
        const Outcome got = Run("check-settings", c.settings, Server());
        EXPECT_EQ(got.status, 2) << c.settings;
        EXPECT_NE(got.output.find(c.shown), std::string::npos) << c.settings << "\n" << got.errors;
        for (const char byte : got.errors) {
            const auto code = static_cast<unsigned char>(byte);
            EXPECT_TRUE(byte == '\n' || (code >= 0x20 && code < 0x7f)) << c.settings << ": byte " << int{code};
        }
    }
}

TEST_F(SettingsTest, AnUnknownNameIsWarnedOfWithTheNearestSettingAndTheStartGoesOn) {
    const struct {
        const char* settings;
        const char* warning;
    } cases[] = {
        {"TOLVANE_PROT=3001", "TOLVANE_PROT=3001 is not a setting of the service and is ignored; did you mean "
                              "TOLVANE_PORT?"},
        {"TOLVANE_LOG_FILE=3", "TOLVANE_LOG_FILE=3 is not a setting of the service and is ignored; did you mean "
                               "TOLVANE_LOG_FILES?"},
        {"TOLVANE_LOG_MAXSIZE=1M", "did you mean TOLVANE_LOG_MAX_SIZE?"},
        {"TOLVANE_WELCOM=on", "did you mean TOLVANE_WELCOME?"},
        {"TOLVANE_LOGFILE=3", "TOLVANE_LOGFILE=3 is not a setting of the service and is ignored; did you mean "
                              "TOLVANE_LOG_FILES?\n"},
        {"tolvane_port=3001", "tolvane_port=3001 is not a setting of the service and is ignored; did you mean "
                              "TOLVANE_PORT?"},
        {"TOLVANE_COLOUR=red", "TOLVANE_COLOUR=red is not a setting of the service and is ignored; its settings are "
                               "TOLVANE_PORT TOLVANE_LOG_MAX_SIZE TOLVANE_LOG_FILES TOLVANE_LOG_TIMESTAMPS TOLVANE_WELCOME TOLVANE_RATE_LIMIT TOLVANE_ALLOW TOLVANE_FORGET_UNREACHABLE TOLVANE_FORGET_SILENT\n"},
    };
    for (const auto& c : cases) {
        const Outcome got = Run("check-settings", c.settings, Server());
        EXPECT_EQ(got.status, 0) << c.settings << "\n" << got.errors;
        EXPECT_EQ(got.output, "--server 2427") << c.settings;
        EXPECT_NE(got.errors.find(c.warning), std::string::npos) << c.settings << "\n" << got.errors;
    }
    // Known names, and names that only begin alike, draw no word.
    const Outcome quiet = Run("check-settings", "TOLVANE_PORT=3001 TOLVANE_LOG_FILES=3 TOLVANEPORT=1", Server());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.errors, "");
}

// A refused start exits 2, which the unit retries with the store kept; the
// same refusal again waits first, and a start that succeeds forgets it.
TEST_F(SettingsTest, ARefusalIsKeptForTheNextTryAndForgottenByAStart) {
    const std::string runtime = "RUNTIME_DIRECTORY=" + (folder_ / "run").string();
    fs::create_directories(folder_ / "run");
    const Outcome refused = Run("check-settings", runtime + " TOLVANE_PORT=30O0", Server());
    EXPECT_EQ(refused.status, 2);
    std::ifstream kept(folder_ / "run" / "refused");
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "TOLVANE_PORT=30O0 is not a whole number; it must be a whole number from 1 to 65535");
    EXPECT_NE(refused.errors.find("the service tries again and keeps its table meanwhile"), std::string::npos)
        << refused.errors;
    const Outcome started = Run("check-settings", runtime, Server());
    EXPECT_EQ(started.status, 0);
    EXPECT_FALSE(fs::exists(folder_ / "run" / "refused"));
}

// tolvane-check-settings runs the checks alone, in a unit's environment.
TEST_F(SettingsTest, TheCheckAloneSaysWhetherTheSettingsCanBeUsedAndStartsNothing) {
    const struct {
        const char* settings;
        const char* arguments;
        int status;
    } cases[] = {
        {"", "--check", 0},
        {"TOLVANE_PORT=3001 TOLVANE_LOG_FILES=3", "--check", 0},
        {"TOLVANE_PROT=3001", "--check", 0},
        {"TOLVANE_PORT=30O0", "--check", 1},
        {"TOLVANE_LOG_MAX_SIZE=10MB", "--check", 1},
        // The log writer's unit: its settings alone.
        {"TOLVANE_WELCOME=on", "--check", 0},
        {"TOLVANE_WELCOME=1", "--check", 1},
        {"TOLVANE_PORT=30O0", "--check --log-only", 0},
        {"TOLVANE_WELCOME=1", "--check --log-only", 0},
        {"TOLVANE_LOG_FILES=1", "--check --log-only", 1},
    };
    for (const auto& c : cases) {
        const Outcome got = Run("check-settings", c.settings, c.arguments);
        EXPECT_EQ(got.status, c.status) << c.settings << " " << c.arguments << "\n" << got.errors;
        EXPECT_FALSE(fs::exists(folder_ / "s6-log.called")) << c.settings;
    }
}

}  // namespace
