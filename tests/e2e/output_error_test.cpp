// Every operators' program, its standard output a full disk (/dev/full):
// exit status 3 and the reason on standard error, never 0 over an output
// that is not there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(OutputErrorTest, OutputThatCannotBeWrittenIsExitStatus3WithTheReason) {
    const fs::path folder = fs::temp_directory_path() / ("tolvane-output-" + std::to_string(getpid()));
    fs::create_directories(folder / "log");
    std::ofstream(folder / "log/current") << "<< received from 198.18.1.5\nTOLVANE/1.0\r\nCommand: 1\r\n\r\n\n";
    const std::string log = (folder / "log").string();
    const struct {
        const char* program;
        std::string arguments;
    } cases[] = {
        {TOLVANE_CONTROL_PATH, "--help"},
        {TOLVANE_CONTROL_PATH, "--version"},
        {TOLVANE_CONTROL_PATH, "--socket " + (folder / "none").string() + " metrics"},  // tolvane_up 0
        {TOLVANE_PROBE_PATH, "--help"},
        {TOLVANE_PROBE_PATH, "--version"},
        {TOLVANE_LOG_PATH, "--help"},
        {TOLVANE_LOG_PATH, "--version"},
        {TOLVANE_LOG_PATH, "-D " + log},
        {TOLVANE_LOG_PATH, "sessions --json -D " + log},
    };
    for (const auto& c : cases) {
        const fs::path errors = folder / "errors";
        const std::string command =
            std::string(c.program) + " " + c.arguments + " >/dev/full 2>" + errors.string();
        const int status = std::system(command.c_str());  // NOLINT(cert-env33-c): a command of our own making
        std::ifstream file(errors);
        const std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::string name = fs::path(c.program).filename().string();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << command << "\n" << said;
        EXPECT_NE(said.find(name + ": cannot write the output: No space left on device\n"), std::string::npos)
            << command << "\n" << said;
    }
    fs::remove_all(folder);
}

}  // namespace
