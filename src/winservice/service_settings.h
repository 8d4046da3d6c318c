// The service's settings, kept in the registry beside its entry:
// HKLM\SYSTEM\CurrentControlSet\Services\TolvaneServer\Parameters, values
// Port (a string of digits, REG_SZ, as the installer writes it), LogFileBytes
// and LogFiles (DWORDs), Welcome ("on" or "off", REG_SZ, as TOLVANE_WELCOME
// on Linux), RateLimit ("off", "on", "N/s" or "N/s,B", REG_SZ, as
// TOLVANE_RATE_LIMIT), Allow (networks, REG_SZ, as TOLVANE_ALLOW),
// ForgetUnreachable and ForgetSilent (time spans, REG_SZ, as
// TOLVANE_FORGET_UNREACHABLE and TOLVANE_FORGET_SILENT). A value that is absent takes its default; one of
// another type (an expandable string included: it is never expanded) or out
// of range stops the start.
#pragma once

#include <array>
#include <cstdint>

#include "net/allow_list.h"

namespace tolvane {

inline constexpr const wchar_t* kServiceName = L"TolvaneServer";

struct ServiceSettings {
    std::uint16_t port = 2427;
    std::uint32_t logFileBytes = 1024U * 1024U;  // a file is rotated once a write would take it past this
    std::uint32_t logFiles = 10;                // the current file and the rotated ones kept beside it
    bool welcome = false;                       // a newcomer is told who is on (see relay/welcome.h)
    std::array<char, 32> rateLimit{};           // RateLimit's text, checked; empty when absent (off)
    std::array<char, kMaxAllowText + 1> allow{};  // Allow's text, checked; empty when absent (everyone)
    std::array<char, 64> forgetUnreachable{};     // the forget settings' texts, checked; empty: nobody
    std::array<char, 64> forgetSilent{};
};

// A refused value: its name, and in words what it holds and what it may
// hold, e.g. `Port is "70000"; it must be a string of digits (REG_SZ) from 1
// to 65535`. The value's characters are shown printable (see ShownSetting).
struct SettingRefusal {
    const wchar_t* name = nullptr;
    std::array<wchar_t, 320> text{};
};

// Reads the settings into `out`. 0, or -1 with `refused` saying which value
// was refused and why (`out` then holds what was read so far).
int ReadServiceSettings(ServiceSettings& out, SettingRefusal& refused);

}  // namespace tolvane
