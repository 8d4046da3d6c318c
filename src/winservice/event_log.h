// The Windows Event Log (Application), where one exists: the service's start,
// its stop and what stopped a start. Where the Event Log is missing (or a
// stub) each report is dropped; the log file says it all anyway.
#pragma once

namespace tolvane {

void StartEventLog();

// `text` is at most a line; `error` marks it as a failure.
void ReportToEventLog(const wchar_t* text, bool error);

void StopEventLog();

}  // namespace tolvane
