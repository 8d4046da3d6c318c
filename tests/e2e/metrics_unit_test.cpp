// The metrics unit's command, as systemd would run it, in a folder of the
// test's own in place of the node exporter's: with no server to answer, and
// with links and files planted where another account could plant them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The unit's ExecStart= as the shell gets it: systemd's $$ made $, the
// folder and the program moved to where the test has them.
std::string UnitCommand(const fs::path& folder) {
    std::istringstream unit(Read(TOLVANE_METRICS_UNIT));
    std::string line;
    std::string command;
    while (std::getline(unit, line)) {
        if (line.rfind("ExecStart=/bin/sh -c '", 0) == 0 && line.back() == '\'') {
            command = line.substr(22, line.size() - 23);
        }
    }
    const auto replace = [&](const std::string& from, const std::string& to) {
        for (std::size_t at = command.find(from); at != std::string::npos; at = command.find(from, at + to.size())) {
            command.replace(at, from.size(), to);
        }
    };
    replace("$$", "$");
    replace("%%", "%");
    replace("/var/lib/prometheus/node-exporter", folder.string());
    // The program, wherever the unit names it, with a socket where no server is.
    const std::size_t program = command.find("/tolvane-control metrics");
    const std::size_t start = command.find_last_of(" (", program) + 1;
    command.replace(start, program + 24 - start,
                    std::string(TOLVANE_CONTROL_PATH) + " --socket " + (folder / "no-server").string() + " metrics");
    return command;
}

// Runs the unit's command, after `before` (shell); its exit status.
int RunUnit(const fs::path& folder, const std::string& before = "") {
    const std::string command = before + UnitCommand(folder);
    const fs::path script = folder.parent_path() / "unit.sh";
    Write(script, command + "\n");
    const int status = std::system(("/bin/sh " + script.string() + " 2>/dev/null").c_str());  // NOLINT(cert-env33-c)
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MetricsUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tolvane-metrics-unit.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        top_ = pattern;
        folder_ = top_ / "node-exporter";
        fs::create_directory(folder_);
        victim_ = top_ / "victim";
        Write(victim_, "someone else's file\n");
    }
    void TearDown() override { fs::remove_all(top_); }

    // What the folder holds but the file: nothing, once the unit is done.
    [[nodiscard]] std::string LeftOver(const std::string& planted) const {
        std::string names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            const std::string name = entry.path().filename().string();
            if (name != "tolvane.prom" && name != planted) {
                names += name + " ";
            }
        }
        return names;
    }

    fs::path top_;
    fs::path folder_;
    fs::path victim_;
};

const char* const kUpZero = "# HELP tolvane_up 1 when the server answered tolvane-control, 0 when it did not.\n"
                            "# TYPE tolvane_up gauge\ntolvane_up 0\n";

TEST_F(MetricsUnitTest, WithNoServerItWritesTolvaneUp0AndSucceeds) {
    ASSERT_FALSE(UnitCommand(folder_).empty()) << "no ExecStart=/bin/sh -c '...' in " << TOLVANE_METRICS_UNIT;
    EXPECT_EQ(RunUnit(folder_), 0);
    EXPECT_EQ(Read(folder_ / "tolvane.prom"), kUpZero);
    EXPECT_EQ(fs::status(folder_ / "tolvane.prom").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(LeftOver(""), "");
    // Again, over its own file.
    EXPECT_EQ(RunUnit(folder_), 0);
    EXPECT_EQ(Read(folder_ / "tolvane.prom"), kUpZero);
}

// A full disk, as a limit of the file size that no write may pass: the run
// fails, and the file written last stays as it was, whatever tolvane-control
// could write of its own.
TEST_F(MetricsUnitTest, AFileThatCannotBeWrittenWholeNeverReplacesTheOneBefore) {
    const std::string good = "tolvane_up 1\ntolvane_members 3\n";
    Write(folder_ / "tolvane.prom", good);
    EXPECT_NE(RunUnit(folder_, "trap '' XFSZ; ulimit -f 0; "), 0);
    EXPECT_EQ(Read(folder_ / "tolvane.prom"), good);
    EXPECT_EQ(LeftOver(""), "");
}

// What another account with write access to the folder could leave there.
TEST_F(MetricsUnitTest, LinksAndFilesPlantedInTheFolderChangeNothingElse) {
    const fs::path elsewhere = top_ / "elsewhere";
    fs::create_directory(elsewhere);
    const struct {
        const char* what;
        const char* name;
        int kind;  // 0 a link to the victim, 1 a link to another folder, 2 a file of its own
    } cases[] = {
        {"tolvane.prom a link to another file", "tolvane.prom", 0},
        {"tolvane.prom a link to another folder", "tolvane.prom", 1},
        {"tolvane.prom a file of someone else's", "tolvane.prom", 2},
        {"the old fixed temporary name a link", "tolvane.prom.tmp", 0},
        {"the old fixed temporary name a file", "tolvane.prom.tmp", 2},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder_);
        fs::create_directory(folder_);
        const fs::path planted = folder_ / c.name;
        if (c.kind == 0) {
            fs::create_symlink(victim_, planted);
        } else if (c.kind == 1) {
            fs::create_directory_symlink(elsewhere, planted);
        } else {
            Write(planted, "tolvane_up 1\ntolvane_members 255\n");
        }
        EXPECT_EQ(RunUnit(folder_), 0) << c.what;
        EXPECT_EQ(Read(victim_), "someone else's file\n") << c.what;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
        EXPECT_FALSE(fs::is_symlink(folder_ / "tolvane.prom")) << c.what;
        EXPECT_EQ(Read(folder_ / "tolvane.prom"), kUpZero) << c.what;
        EXPECT_EQ(LeftOver(c.name), "") << c.what;
    }
    // A folder in the file's place cannot be replaced: the run fails, and
    // leaves nothing behind.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "tolvane.prom");
    EXPECT_NE(RunUnit(folder_), 0);
    EXPECT_TRUE(fs::is_empty(folder_ / "tolvane.prom"));
    EXPECT_EQ(LeftOver(""), "");
}

}  // namespace
