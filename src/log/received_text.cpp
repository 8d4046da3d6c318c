#include "log/received_text.h"

#include <cstring>

#include "log/log.h"

namespace tolvane {
namespace {

bool marked = false;

}  // namespace

void MarkReceivedText(bool on) { marked = on; }

void LogReceivedText(std::string_view text) {
    if (!marked) {
        LogWrite(text);
        LogWrite("\n");
        return;
    }
    for (;;) {
        LogWrite(kTextLineMark);
        const void* feed = std::memchr(text.data(), '\n', text.size());
        if (feed == nullptr) {
            LogWrite(text);
            LogWrite("\n");
            return;
        }
        const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) + 1;
        LogWrite(text.substr(0, length));
        text.remove_prefix(length);
    }
}

}  // namespace tolvane
