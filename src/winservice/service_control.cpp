#include "winservice/service_control.h"

namespace tolvane {
namespace {

// A start is a registry read, a file opened and a bind; a stop waits for one
// datagram at most. Both fit well inside these.
constexpr DWORD kStartHintMs = 10000;
constexpr DWORD kStopHintMs = 5000;

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;
SERVICE_STATUS status{};

void Report(DWORD state, DWORD accepted, DWORD waitHint) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWaitHint = waitHint;
    status.dwCheckPoint = waitHint != 0 ? status.dwCheckPoint + 1 : 0;
    (void)SetServiceStatus(statusHandle, &status);
}

// Runs on the dispatcher's thread, while the server serves on its own.
DWORD WINAPI HandleControl(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID /*context*/) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            Report(SERVICE_STOP_PENDING, 0, kStopHintMs);
            (void)SetEvent(stopEvent);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

}  // namespace

int StartServiceControl(const wchar_t* name) {
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    statusHandle = RegisterServiceCtrlHandlerExW(name, HandleControl, nullptr);
    return stopEvent != nullptr && statusHandle != nullptr ? 0 : -1;
}

void ReportStarting() { Report(SERVICE_START_PENDING, 0, kStartHintMs); }

void ReportRunning() { Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0); }

void ReportStopped(ServiceExitCode code) {
    status.dwWin32ExitCode = code == kServedAndStopped ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = code;
    Report(SERVICE_STOPPED, 0, 0);
}

HANDLE StopEvent() { return stopEvent; }

}  // namespace tolvane
