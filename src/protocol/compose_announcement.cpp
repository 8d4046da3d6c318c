#include "protocol/compose_announcement.h"

#include "protocol/notice_headers.h"
#include "protocol/text_writer.h"

namespace tolvane {

int ComposeAnnouncement(char* out, std::size_t capacity, int command, std::string_view name,
                        std::string_view note) {
    if (capacity == 0) {
        return -1;
    }
    TextWriter text{out, capacity - 1};
    text.Append(ProtocolTag);
    text.Append("\r\nCommand: ");
    text.AppendDecimal(command);
    text.Append("\r\n");
    if (!name.empty()) {
        text.Append("From: ");
        text.Append(name);
        text.Append("\r\n");
    }
    if (!note.empty()) {
        text.Append("Absence: ");
        text.Append(note);
        text.Append("\r\n");
    }
    text.Append("\r\n");
    if (text.overflowed) {
        return -1;
    }
    out[text.length] = '\0';
    return static_cast<int>(text.length);
}

}  // namespace tolvane
