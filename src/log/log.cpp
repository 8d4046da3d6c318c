#include "log/log.h"

#include <array>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace tolvane {
namespace {

// The log is the server's only output and there is nowhere to report that
// writing it failed, so the results of writing and flushing are not examined.
void WriteStandardOutput(std::string_view bytes) {
    (void)std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    (void)std::fflush(stdout);
}

LogOutput currentOutput = WriteStandardOutput;

// Room for one pass at its largest: a received block, a full relay of 255
// sent blocks (each at most 270 bytes) and an error line, with some to spare.
std::array<char, std::size_t{128} * 1024> pending;
std::size_t pendingLength = 0;

void WritePending() {
    if (pendingLength != 0) {
        currentOutput(std::string_view(pending.data(), pendingLength));
        pendingLength = 0;
    }
}

}  // namespace

void SetLogOutput(LogOutput output) { currentOutput = output != nullptr ? output : WriteStandardOutput; }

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
            currentOutput(text);
            return;
        }
    }
    std::memcpy(pending.data() + pendingLength, text.data(), text.size());
    pendingLength += text.size();
}

void LogFlush() { WritePending(); }

}  // namespace tolvane
