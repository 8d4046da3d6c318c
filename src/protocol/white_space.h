// White space as the C library's isspace sees it in the "C" locale: space,
// tab, LF, vertical tab, form feed, CR. The parser splits tokens at it, and
// a number (the Command value, the port argument) may follow it.
#pragma once

namespace tolvane {

constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace tolvane
