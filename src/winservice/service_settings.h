// The service's settings, kept in the registry beside its entry:
// HKLM\SYSTEM\CurrentControlSet\Services\TolvaneServer\Parameters, values
// Port (a string of digits, as the installer writes it), LogFileBytes and
// LogFiles (DWORDs). A value that is absent takes its
// default; one of another type or out of range stops the start.
#pragma once

#include <cstdint>

namespace tolvane {

inline constexpr const wchar_t* kServiceName = L"TolvaneServer";

struct ServiceSettings {
    std::uint16_t port = 2427;
    std::uint32_t logFileBytes = 1024U * 1024U;  // a file is rotated once a write would take it past this
    std::uint32_t logFiles = 10;                // the current file and the rotated ones kept beside it
};

// Reads the settings into `out`. 0, or -1 with `badValue` naming the value
// that was refused (it and `out` then hold what was read so far).
int ReadServiceSettings(ServiceSettings& out, const wchar_t*& badValue);

}  // namespace tolvane
