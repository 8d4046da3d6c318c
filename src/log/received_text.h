// A received datagram's text in the log. Run by hand, the server writes it as
// it came, then a line feed. Under the service, each of its lines is written
// after a mark that no line of the server's own begins with, so that no
// datagram, whatever line feeds it holds, can write a line that reads as the
// server's: a heading, an error, a banner or the start line. A reader of the
// service's log takes every line without the mark for the server's own, and
// gets the text back byte for byte by taking the mark off each line.
#pragma once

#include <string_view>

namespace tolvane {

inline constexpr std::string_view kTextLineMark = "  ";

// From now on every received text is written with its lines marked, or not.
void MarkReceivedText(bool on);

// The text and the line feed after it, marked or as it came.
void LogReceivedText(std::string_view text);

}  // namespace tolvane
