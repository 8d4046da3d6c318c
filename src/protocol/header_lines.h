// Writing the lines a text of the protocol is made of.
#pragma once

#include <string_view>

#include "protocol/text_writer.h"

namespace tolvane {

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
