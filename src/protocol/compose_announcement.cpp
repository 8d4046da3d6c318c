#include "protocol/compose_announcement.h"

#include "protocol/header_lines.h"
#include "protocol/notice_headers.h"
#include "protocol/text_writer.h"

namespace tolvane {

// `out` is written through the TextWriter.
// NOLINTNEXTLINE(readability-non-const-parameter)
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
        AppendHeaderLine(text, "From", name);
    }
    if (!note.empty()) {
        AppendHeaderLine(text, "Absence", note);
    }
    return FinishText(text);
}

}  // namespace tolvane
