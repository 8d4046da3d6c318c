// The Windows Event Log (Application), where one exists: the service's start,
// its stop and what stopped a start. Where the Event Log is missing (or a
// stub) each report is dropped; the log file says it all anyway.
#pragma once

#include <array>

namespace tolvane {

void StartEventLog();

// `text` is at most a line; `error` marks it as a failure.
void ReportToEventLog(const wchar_t* text, bool error);

void StopEventLog();

// The system's words for `error`, e.g. "Access is denied" (no full stop or
// line end), or "error N" where it has none.
using ErrorText = std::array<wchar_t, 160>;
void DescribeSystemError(unsigned long error, ErrorText& out);

}  // namespace tolvane
