#include "winservice/service_settings.h"

#include <windows.h>

#include <array>

#include "winservice/log_file.h"

namespace tolvane {
namespace {

constexpr const wchar_t* kParametersKey = L"SYSTEM\\CurrentControlSet\\Services\\TolvaneServer\\Parameters";

// 1: absent (keep the default), 0: read into `value`, -1: there but not a DWORD.
int ReadDword(const wchar_t* name, DWORD& value) {
    DWORD size = sizeof value;
    const LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return 1;
    }
    return status == ERROR_SUCCESS ? 0 : -1;
}

// Reads `name` into `out` when it is there and within [low, high].
int ReadBounded(const wchar_t* name, DWORD low, DWORD high, std::uint32_t& out) {
    DWORD value = 0;
    const int found = ReadDword(name, value);
    if (found < 0 || (found == 0 && (value < low || value > high))) {
        return -1;
    }
    if (found == 0) {
        out = value;
    }
    return 0;
}

// The port, a string of digits as the installer writes it. A DWORD is
// refused too: an upgrade reads the value back as a string to keep it.
int ReadPort(std::uint16_t& port) {
    std::array<wchar_t, 16> text{};
    DWORD size = sizeof text;  // bytes
    const LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, L"Port", RRF_RT_REG_SZ, nullptr, text.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return 0;
    }
    if (status != ERROR_SUCCESS) {
        return -1;  // too long to be a port, or not a string
    }
    // Digits only, at most five: no sign, no white space, nothing after.
    std::uint32_t value = 0;
    const wchar_t* at = text.data();
    int digits = 0;
    for (; *at >= L'0' && *at <= L'9' && digits < 6; ++at, ++digits) {
        value = value * 10U + static_cast<std::uint32_t>(*at - L'0');
    }
    if (*at != L'\0' || digits == 0 || digits > 5) {
        return -1;
    }
    // Port 0 would let the system pick one, which no client could find.
    if (value < 1 || value > 65535) {
        return -1;
    }
    port = static_cast<std::uint16_t>(value);
    return 0;
}

}  // namespace

int ReadServiceSettings(ServiceSettings& out, const wchar_t*& badValue) {
    if (ReadPort(out.port) != 0) {
        badValue = L"Port";
        return -1;
    }
    // At least one pass's worst case (a relay to a full table is about
    // 70 KiB) would fit a smaller file whole only by going past it.
    if (ReadBounded(L"LogFileBytes", 64U * 1024U, 1024U * 1024U * 1024U, out.logFileBytes) != 0) {
        badValue = L"LogFileBytes";
        return -1;
    }
    if (ReadBounded(L"LogFiles", 2, kMostLogFiles, out.logFiles) != 0) {
        badValue = L"LogFiles";
        return -1;
    }
    return 0;
}

}  // namespace tolvane
