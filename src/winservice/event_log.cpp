#include "winservice/event_log.h"

#include <windows.h>

#include <cwchar>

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

void DescribeSystemError(unsigned long error, ErrorText& out) {
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), out.data(), static_cast<DWORD>(out.size()), nullptr);
    std::size_t end = length < out.size() ? length : 0;
    while (end > 0 && (out[end - 1] == L'\r' || out[end - 1] == L'\n' || out[end - 1] == L' ' || out[end - 1] == L'.')) {
        --end;
    }
    if (end == 0) {
        (void)std::swprintf(out.data(), out.size(), L"error %lu", error);
        return;
    }
    out[end] = L'\0';
}

void StopEventLog() {
    if (source != nullptr) {
        (void)DeregisterEventSource(source);
        source = nullptr;
    }
}

}  // namespace tolvane
