#include "winservice/event_log.h"

#include <windows.h>

#include "winservice/service_settings.h"

namespace tolvane {
namespace {

HANDLE source = nullptr;

// Without a message file the viewer shows each event's one string as its text.
constexpr WORD kCategory = 0;
constexpr DWORD kInformationEvent = 1;
constexpr DWORD kErrorEvent = 2;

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
