// The parser's cases: texts and what the server's parser makes of them,
// quirks included. The parser's unit test and the dissector's differential
// both read them.
#pragma once

#include <array>
#include <ostream>
#include <string>

#include "protocol/notice_headers.h"

namespace tolvane::testing {

// The table's rows fill this in by position and may stop early. Values left out are empty strings,
// so {} says that no header was found.
struct ParseCase {
    const char* what;
    std::string text;
    // Turns on the tag: the refused rows are those whose first token isn't exactly TOLVANE/1.0.
    // Behind a good tag, unknown names, missing values or a missing closing line are still
    // accepted.
    bool accepted;
    // Command, To, From, Received-Packet-Id, Packet-Id, Absence
    std::array<std::string, kHeaderCount> values;
    // Set even where the From-Address line has no value. The address has no place in values, so
    // this flag is its sole trace.
    bool hasFromAddress = false;
};

// This string and the next must stay above the table: its rows are built from them at start-up, in
// the order the variables are written.
inline const std::string kLong127 = "From: " + std::string(121, 'a');  // exactly 127 characters
// 200 characters, 73 more than are read from a line. Its row expects the Command after it to be
// found, so the parser has to skip those 73 and not take them for a line.
inline const std::string kLong200 = "From: " + std::string(194, 'b');

// Some results follow from counting. 120 spaces leave 7 of the 127 characters for the header,
// "From: a", so the value is "a"; 125 spaces leave "Fr", an unknown name. The name token loses its
// last character whatever it is: "CommandX" becomes Command, while "From" before a separate colon
// becomes "Fro". With bare LF the skip to the next line still takes two characters, so "Command"
// is read as "ommand" and "XAbsence" as "Absence".
inline const ParseCase kParseCases[] = {
    {"full announcement", "TOLVANE/1.0\r\nCommand: 1\r\nFrom: alice\r\nAbsence: away\r\n\r\n", true,
     {"1", "", "alice", "", "", "away"}},
    {"every known header",
     "TOLVANE/1.0\r\nCommand: 4\r\nTo: x\r\nFrom: bob\r\nReceived-Packet-Id: 7\r\nPacket-Id: 9\r\n"
     "Absence: out\r\n\r\n",
     true, {"4", "x", "bob", "7", "9", "out"}},
    {"empty text", "", false, {}},
    {"white space only", " \r\n\t", false, {}},
    {"tag in lower case", "tolvane/1.0\r\nCommand: 1\r\n\r\n", false, {}},
    {"tag with a suffix", "TOLVANE/1.01\r\nCommand: 1\r\n\r\n", false, {}},
    {"another token first", "HELLO TOLVANE/1.0\r\n", false, {}},
    {"tag alone", "TOLVANE/1.0", true, {}},
    {"header name case", "TOLVANE/1.0\r\ncommand: 1\r\nFROM: a\r\n\r\n", true, {}},
    {"single-token value", "TOLVANE/1.0\r\nFrom: alice smith\r\n\r\n", true, {"", "", "alice", "", "", ""}},
    {"space before the colon", "TOLVANE/1.0\r\nFrom : alice\r\n\r\n", true, {}},
    {"no space after the colon", "TOLVANE/1.0\r\nFrom:alice\r\n\r\n", true, {}},
    {"last character of the name dropped unseen", "TOLVANE/1.0\r\nCommandX 1\r\n\r\n", true,
     {"1", "", "", "", "", ""}},
    {"spaces and colons make the separator", "TOLVANE/1.0\r\nFrom: :: : alice\r\n\r\n", true,
     {"", "", "alice", "", "", ""}},
    {"tab after the colon", "TOLVANE/1.0\r\nFrom:\talice\r\n\r\n", true, {}},
    {"tab after the separator", "TOLVANE/1.0\r\nFrom: \talice\r\n\r\n", true, {"", "", "alice", "", "", ""}},
    {"white space before the name", "TOLVANE/1.0\r\n  From: alice\r\n\r\n", true, {"", "", "alice", "", "", ""}},
    {"a name without a value", "TOLVANE/1.0\r\nFrom: \r\nCommand: 2\r\n\r\n", true, {"2", "", "", "", "", ""}},
    {"a one-character name", "TOLVANE/1.0\r\n: x\r\nCommand: 2\r\n\r\n", true, {"2", "", "", "", "", ""}},
    {"a line of white space", "TOLVANE/1.0\r\n \t \r\nCommand: 2\r\n\r\n", true, {"2", "", "", "", "", ""}},
    {"the later duplicate wins", "TOLVANE/1.0\r\nFrom: first\r\nFrom: second\r\n\r\n", true,
     {"", "", "second", "", "", ""}},
    {"From-Address is noted, not stored",
     "TOLVANE/1.0\r\nFrom-Address: 10.0.0.9\r\nFrom: carol\r\n\r\n", true, {"", "", "carol", "", "", ""}, true},
    {"From-Address without a value", "TOLVANE/1.0\r\nFrom-Address:\r\n\r\n", true, {}, true},
    {"LF-only lines lose each next line's first character",
     "TOLVANE/1.0\nCommand: 1\nFrom: alice\nXAbsence: away\n\n", true, {"", "", "", "", "", "away"}},
    {"one space before the tag", " TOLVANE/1.0\r\nCommand: 1\r\n\r\n", true, {}},
    {"no closing empty line", "TOLVANE/1.0\r\nCommand: 1\r\nFrom: dave", true, {"1", "", "dave", "", "", ""}},
    {"anything after the empty line is ignored", "TOLVANE/1.0\r\nCommand: 1\r\n\r\nFrom: eve\r\n", true,
     {"1", "", "", "", "", ""}},
    {"a value is cut to 63 characters",
     "TOLVANE/1.0\r\nFrom: " + std::string(80, 'n') + "\r\n\r\n", true, {"", "", std::string(63, 'n'), "", "", ""}},
    {"a line of exactly 127 characters", "TOLVANE/1.0\r\n" + kLong127 + "\r\nCommand: 1\r\n\r\n", true,
     {"1", "", std::string(63, 'a'), "", "", ""}},
    {"an over-long line is read as its first 127 characters",
     "TOLVANE/1.0\r\n" + std::string(120, ' ') + "From: abcdefgh\r\nCommand: 1\r\n\r\n", true,
     {"1", "", "a", "", "", ""}},
    {"the line's position still advances by its whole length",
     "TOLVANE/1.0\r\n" + kLong200 + "\r\nCommand: 1\r\n\r\n", true, {"1", "", std::string(63, 'b'), "", "", ""}},
    {"a name pushed past 127 characters is cut and unknown",
     "TOLVANE/1.0\r\n" + std::string(125, ' ') + "From: x\r\nCommand: 4\r\n\r\n", true, {"4", "", "", "", "", ""}},
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.what; }

}  // namespace tolvane::testing
