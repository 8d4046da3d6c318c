// Writing the lines a text of the protocol is made of.
#pragma once

#include <string_view>

#include "protocol/command.h"
#include "protocol/notice_headers.h"
#include "protocol/text_writer.h"

namespace tolvane {

// A writer over `out` that keeps one byte back for the NUL, with the tag line
// and the Command line written. With no room at all it has overflowed already.
inline TextWriter BeginText(char* out, std::size_t capacity, Command command) {
    TextWriter text{out, capacity == 0 ? 0 : capacity - 1};
    text.overflowed = capacity == 0;
    text.Append(ProtocolTag);
    text.Append("\r\nCommand: ");
    text.AppendDecimal(static_cast<std::int32_t>(command));
    text.Append("\r\n");
    return text;
}

// "Name: value" and CR LF.
inline void AppendHeaderLine(TextWriter& text, std::string_view name, std::string_view value) {
    text.Append(name);
    text.Append(": ");
    text.Append(value);
    text.Append("\r\n");
}

// The empty line that closes the headers, then the NUL after the text (kept
// out of the length). Returns the length, or -1 when something did not fit.
inline int FinishText(TextWriter& text) {
    text.Append("\r\n");
    if (text.overflowed) {
        return -1;
    }
    text.data[text.length] = '\0';
    return static_cast<int>(text.length);
}

}  // namespace tolvane
