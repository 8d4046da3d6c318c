/*
 * Lays out a notice in fixed header order through one TextWriter, whose overflow flag is looked at
 * once, in FinishText.
 */
#include "protocol/compose_notice.h"

#include "protocol/header_lines.h"

namespace tolvane {

int ComposeNotice(char* out, std::size_t capacity, Command command, Ipv4Address recipient,
                  std::string_view name, Ipv4Address subject, std::uint16_t packetId,
                  std::string_view note) {
    TextWriter text = BeginText(out, capacity, command);
    text.Append("To: ");
    text.AppendAddress(recipient);
    // Written even for an empty name, unlike in an announcement, where the whole From line is then
    // left out.
    text.Append("\r\nFrom: ");
    text.Append(name);
    text.Append("\r\nFrom-Address: ");
    text.AppendAddress(subject);
    text.Append("\r\nPacket-Id: ");
    text.AppendDecimal(packetId);
    text.Append("\r\n");
    if (!note.empty()) {
        AppendHeaderLine(text, "Absence", note);
    }
    return FinishText(text);
}

}  // namespace tolvane
