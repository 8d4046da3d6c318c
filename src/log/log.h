// The console log, which every layer writes to and which uses none of them.
// Lines are gathered in a fixed buffer and handed to the output by LogFlush,
// which the receive loop calls once per pass, before it waits: a pass's whole
// log goes out in one write.
#pragma once

#include <string_view>

namespace tolvane {

// Where the log goes: standard output unless a test, a fuzz target or a
// benchmark sets another (one that keeps or drops the bytes).
using LogOutput = void (*)(std::string_view bytes);
void SetLogOutput(LogOutput output);

// Readies standard output: unbuffered, since the log does its own buffering,
// and binary where the C library would otherwise translate line ends.
void LogStart();

// Adds text to the pending log. When the buffer would overflow, what is
// pending is written out first, so nothing is lost.
void LogWrite(std::string_view text);

// Writes out and flushes everything pending.
void LogFlush();

}  // namespace tolvane
