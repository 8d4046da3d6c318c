// The service's side of the service manager's conversation: its status, and
// the stop (or shutdown) it is asked for, which the server takes between two
// datagrams.
#pragma once

#include <windows.h>

namespace tolvane {

// Why a start ended in SERVICE_STOPPED; the service-specific exit code that
// `sc query` shows (the reason, with the system's error, is in the Event Log
// and, from the bind on, in the log file).
enum ServiceExitCode : DWORD {
    kServedAndStopped = 0,
    kCannotBind = 1,         // the port is in use, or may not be bound
    kCannotOpenSocket = 2,   // no sockets library, or no broadcast permission
    kBadSetting = 3,         // a value under the service's Parameters key is refused
    kCannotOpenLog = 4,      // the log folder or file cannot be made or opened
};

// Registers the handler and makes the stop event. 0 or -1.
int StartServiceControl(const wchar_t* name);

// START_PENDING while it starts; RUNNING once the port is bound, taking stop
// and shutdown from then on; STOPPED last, once everything is closed: the
// process may end as soon as it is reported.
void ReportStarting();
void ReportRunning();
void ReportStopped(ServiceExitCode code);

// Set once a stop or a shutdown has been asked for.
HANDLE StopEvent();

}  // namespace tolvane
