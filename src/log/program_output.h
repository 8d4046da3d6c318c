// Standard output of the operators' programs (tolvane-control, tolvane-probe,
// tolvane-log): what cannot be written there, to a full disk or /dev/full, is
// an error however the program ends, exit status 3 with the reason on
// standard error, so that no script takes a short output for a whole one.
// The server itself never uses this: its log has nowhere to report to.
#pragma once

namespace tolvane {

inline constexpr int kOutputFailedStatus = 3;

// From now on, the program's end checks that all of standard output was
// written; `program` names it in the message.
void CheckOutputAtExit(const char* program);

// Standard output could not be written (`error`, or 0 when unknown): the
// message, and exit status 3 at once.
[[noreturn]] void OutputFailed(int error);

}  // namespace tolvane
