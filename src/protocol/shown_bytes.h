// How the programs beside the server show bytes that came from the network
// to a person: printable ASCII as it is, a backslash doubled, every other
// byte as \xHH. Nothing a sender chose can then move a cursor, retitle or
// clear a terminal. (The server's log alone keeps the bytes exact.)
#pragma once

#include <string>
#include <string_view>

#include "protocol/text_writer.h"

namespace tolvane {

std::string ShownBytes(std::string_view bytes);

// The same, into a fixed buffer: for the server's own lines, which allocate
// nothing.
void AppendShownBytes(TextWriter& out, std::string_view bytes);

// The shown form back to its bytes, for what a person types as it is shown:
// "\\" and "\xHH" (either case) undone. False, with `bytes` unfinished,
// for any other backslash.
bool UnshowBytes(std::string_view shown, std::string& bytes);

// The same bytes for a JSON reader, as a quoted string: each byte is the
// character of its own number (ISO-8859-1), so any byte comes through and
// back; `"` and `\` are escaped, and every byte outside printable ASCII is
// written as \u00HH, so the text stays safe on a terminal too.
void AppendJsonString(std::string& out, std::string_view bytes);
std::string JsonString(std::string_view bytes);

}  // namespace tolvane
