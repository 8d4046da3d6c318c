#include "log/program_output.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvane {
namespace {

const char* programName = "tolvane";

void CheckAtExit() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        OutputFailed(errno);
    }
}

}  // namespace

void CheckOutputAtExit(const char* program) {
    programName = program;
    (void)std::atexit(CheckAtExit);
}

void OutputFailed(int error) {
    (void)std::fprintf(stderr, "%s: cannot write the output%s%s\n", programName, error != 0 ? ": " : "",
                       error != 0 ? std::strerror(error) : "");
    // Not exit(): the check above runs from it, and stdout's buffer would be
    // tried once more.
    std::_Exit(kOutputFailedStatus);
}

}  // namespace tolvane
