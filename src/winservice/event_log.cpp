#include "winservice/event_log.h"

#include <windows.h>

#include "winservice/service_settings.h"

namespace tolvane {
namespace {

HANDLE source = nullptr;

// The service's program is its message file: each event's text is its one
// string, put in by the message "%1".
constexpr WORD kCategory = 0;
// The identifiers of src/winservice/event_messages.mc, its severity in the
// top two bits: 1 informational, 3 error.
constexpr DWORD kInformationEvent = 0x40000001;
constexpr DWORD kErrorEvent = 0xC0000002;

}  // namespace

void StartEventLog() { source = RegisterEventSourceW(nullptr, kServiceName); }

void ReportToEventLog(const wchar_t* text, bool error) {
    if (source == nullptr) {
        return;
    }
    const wchar_t* strings[] = {text};
    (void)ReportEventW(source, error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, kCategory,
                       error ? kErrorEvent : kInformationEvent, nullptr, 1, 0, strings, nullptr);
}

void StopEventLog() {
    if (source != nullptr) {
        (void)DeregisterEventSource(source);
        source = nullptr;
    }
}

}  // namespace tolvane
