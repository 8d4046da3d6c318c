#include "shell/log.h"

#include <array>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace tolvane {
namespace {

// Room for one pass at its largest: a received block, a full relay of 255
// sent blocks (each at most 270 bytes) and an error line, with some to spare.
std::array<char, std::size_t{128} * 1024> pending;
std::size_t pendingLength = 0;

// The log is the server's only output and there is nowhere to report that
// writing it failed, so the results of writing and flushing are not examined.
void WritePending() {
    if (pendingLength != 0) {
        (void)std::fwrite(pending.data(), 1, pendingLength, stdout);
        pendingLength = 0;
    }
}

}  // namespace

void LogStart() {
#ifdef _WIN32
    // Text mode would turn every "\n" into "\r\n", and a notice's "\r\n" into "\r\r\n".
    (void)_setmode(_fileno(stdout), _O_BINARY);
#endif
    (void)std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void LogWrite(std::string_view text) {
    if (text.size() > pending.size() - pendingLength) {
        WritePending();
        if (text.size() > pending.size()) {
            (void)std::fwrite(text.data(), 1, text.size(), stdout);
            return;
        }
    }
    std::memcpy(pending.data() + pendingLength, text.data(), text.size());
    pendingLength += text.size();
}

void LogFlush() {
    WritePending();
    (void)std::fflush(stdout);
}

}  // namespace tolvane
