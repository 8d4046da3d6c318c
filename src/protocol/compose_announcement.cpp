/*
 * Builds an announcement in one TextWriter; an append that does not fit sets its overflow flag,
 * which FinishText alone turns into -1.
 */
#include "protocol/compose_announcement.h"

#include "protocol/header_lines.h"

namespace tolvane {

int ComposeAnnouncement(char* out, std::size_t capacity, Command command, std::string_view name,
                        std::string_view note) {
    TextWriter text = BeginText(out, capacity, command);
    if (!name.empty()) {
        AppendHeaderLine(text, "From", name);
    }
    if (!note.empty()) {
        AppendHeaderLine(text, "Absence", note);
    }
    return FinishText(text);
}

}  // namespace tolvane
