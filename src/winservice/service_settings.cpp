#include "winservice/service_settings.h"

#include <windows.h>

#include <cwchar>
#include <string_view>

#include "relay/forget_members.h"
#include "relay/rate_limit_setting.h"
#include "relay/time_span.h"
#include "relay/welcome_setting.h"
#include "winservice/log_file.h"

namespace tolvane {
namespace {

constexpr const wchar_t* kParametersKey = L"SYSTEM\\CurrentControlSet\\Services\\TolvaneServer\\Parameters";

const wchar_t* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ:
            return L"REG_SZ";
        case REG_EXPAND_SZ:
            return L"REG_EXPAND_SZ";
        case REG_MULTI_SZ:
            return L"REG_MULTI_SZ";
        case REG_DWORD:
            return L"REG_DWORD";
        case REG_QWORD:
            return L"REG_QWORD";
        case REG_BINARY:
            return L"REG_BINARY";
        case REG_NONE:
            return L"REG_NONE";
        default:
            return L"none the service knows";
    }
}

void RefuseType(SettingRefusal& refused, const wchar_t* name, DWORD type, const wchar_t* wanted) {
    refused.name = name;
    (void)std::swprintf(refused.text.data(), refused.text.size(), L"%ls is of type %ls; it must be %ls", name,
                        TypeName(type), wanted);
}

// 1: absent (keep the default), 0: read into `value`, -1: refused. The type
// is asked for as it is stored: RRF_NOEXPAND keeps an expandable string
// from being expanded into something that would pass for a string.
int ReadDword(const wchar_t* name, const wchar_t* wanted, DWORD& value, SettingRefusal& refused) {
    DWORD type = REG_NONE;
    DWORD size = sizeof value;
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, name, RRF_RT_ANY | RRF_NOEXPAND, &type,
                                        &value, &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return 1;
    }
    if ((status != ERROR_SUCCESS && status != ERROR_MORE_DATA) || type != REG_DWORD || size != sizeof value) {
        RefuseType(refused, name, type, wanted);
        return -1;
    }
    return 0;
}

// Reads `name` into `out` when it is there and within [low, high].
int ReadBounded(const wchar_t* name, DWORD low, DWORD high, std::uint32_t& out, SettingRefusal& refused) {
    std::array<wchar_t, 64> wanted{};
    (void)std::swprintf(wanted.data(), wanted.size(), L"a DWORD from %lu to %lu", static_cast<unsigned long>(low),
                        static_cast<unsigned long>(high));
    DWORD value = 0;
    const int found = ReadDword(name, wanted.data(), value, refused);
    if (found < 0) {
        return -1;
    }
    if (found == 0 && (value < low || value > high)) {
        refused.name = name;
        (void)std::swprintf(refused.text.data(), refused.text.size(), L"%ls is %lu; it must be %ls", name,
                            static_cast<unsigned long>(value), wanted.data());
        return -1;
    }
    if (found == 0) {
        out = value;
    }
    return 0;
}

constexpr const wchar_t* kPortWanted = L"a string of digits (REG_SZ) from 1 to 65535";

// `text` as a message shows it: printable ASCII as it is, anything else as
// \uHHHH, so that a control character in the registry cannot garble the line.
void ShowText(const wchar_t* text, std::array<wchar_t, 100>& shown) {
    std::size_t at = 0;
    for (; *text != L'\0' && at + 7 < shown.size(); ++text) {
        const auto c = static_cast<unsigned>(*text);
        if (c >= 0x20 && c < 0x7f && c != L'"' && c != L'\\') {
            shown[at++] = *text;
        } else {
            (void)std::swprintf(shown.data() + at, shown.size() - at, L"\\u%04x", c);
            at += 6;
        }
    }
    shown[at] = L'\0';
}

// The port, a string of digits as the installer writes it. A DWORD is
// refused too: an upgrade reads the value back as a string to keep it.
int ReadPort(std::uint16_t& port, SettingRefusal& refused) {
    std::array<wchar_t, 16> text{};
    DWORD type = REG_NONE;
    DWORD size = sizeof text;  // bytes
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, L"Port", RRF_RT_ANY | RRF_NOEXPAND,
                                        &type, text.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return 0;
    }
    refused.name = L"Port";
    if (type != REG_SZ) {
        RefuseType(refused, L"Port", type, kPortWanted);
        return -1;
    }
    if (status != ERROR_SUCCESS) {
        (void)std::swprintf(refused.text.data(), refused.text.size(), L"Port is longer than any port; it must be %ls",
                            kPortWanted);
        return -1;
    }
    text.back() = L'\0';
    // Digits only, at most five: no sign, no white space, nothing after.
    std::uint32_t value = 0;
    const wchar_t* at = text.data();
    int digits = 0;
    for (; *at >= L'0' && *at <= L'9' && digits < 6; ++at, ++digits) {
        value = value * 10U + static_cast<std::uint32_t>(*at - L'0');
    }
    // Port 0 would let the system pick one, which no client could find.
    if (*at != L'\0' || digits == 0 || digits > 5 || value < 1 || value > 65535) {
        std::array<wchar_t, 100> shown{};
        ShowText(text.data(), shown);
        (void)std::swprintf(refused.text.data(), refused.text.size(), L"Port is \"%ls\"; it must be %ls", shown.data(),
                            kPortWanted);
        return -1;
    }
    port = static_cast<std::uint16_t>(value);
    return 0;
}

// Welcome, as the Linux server reads TOLVANE_WELCOME: "on" or "off".
int ReadWelcome(bool& on, SettingRefusal& refused) {
    constexpr const wchar_t* kWanted = L"on or off (REG_SZ)";
    std::array<wchar_t, 16> text{};
    DWORD type = REG_NONE;
    DWORD size = sizeof text;  // bytes
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, L"Welcome", RRF_RT_ANY | RRF_NOEXPAND,
                                        &type, text.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return 0;
    }
    refused.name = L"Welcome";
    if (type != REG_SZ) {
        RefuseType(refused, L"Welcome", type, kWanted);
        return -1;
    }
    text.back() = L'\0';
    std::array<char, 16> narrow{};
    bool ascii = status == ERROR_SUCCESS;
    for (std::size_t i = 0; ascii && text[i] != L'\0'; ++i) {
        ascii = text[i] < 0x80;
        narrow[i] = static_cast<char>(text[i]);
    }
    if (!ascii || ReadWelcomeSetting(narrow.data(), on) != 0) {
        std::array<wchar_t, 100> shown{};
        ShowText(text.data(), shown);
        (void)std::swprintf(refused.text.data(), refused.text.size(), L"Welcome is \"%ls\"%ls; it must be %ls",
                            shown.data(), status == ERROR_SUCCESS ? L"" : L"...", kWanted);
        return -1;
    }
    return 0;
}

// RateLimit, as the Linux server reads TOLVANE_RATE_LIMIT; kept as its text,
// which the server's start-up reads again.
int ReadRateLimitValue(std::array<char, 32>& out, SettingRefusal& refused) {
    constexpr const wchar_t* kWanted = L"off, on, N/s or N/s,B, N and B from 1 to 100000 (REG_SZ)";
    std::array<wchar_t, 32> text{};
    DWORD type = REG_NONE;
    DWORD size = sizeof text;  // bytes
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, L"RateLimit", RRF_RT_ANY | RRF_NOEXPAND,
                                        &type, text.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return 0;
    }
    refused.name = L"RateLimit";
    if (type != REG_SZ) {
        RefuseType(refused, L"RateLimit", type, kWanted);
        return -1;
    }
    text.back() = L'\0';
    std::array<char, 32> narrow{};
    bool ascii = status == ERROR_SUCCESS;
    std::size_t length = 0;
    for (; ascii && text[length] != L'\0'; ++length) {
        ascii = text[length] < 0x80;
        narrow[length] = static_cast<char>(text[length]);
    }
    RateLimit limit;
    if (!ascii || ReadRateLimit(std::string_view(narrow.data(), length), limit) != 0) {
        std::array<wchar_t, 100> shown{};
        ShowText(text.data(), shown);
        (void)std::swprintf(refused.text.data(), refused.text.size(), L"RateLimit is \"%ls\"%ls; it must be %ls",
                            shown.data(), status == ERROR_SUCCESS ? L"" : L"...", kWanted);
        return -1;
    }
    out = narrow;
    return 0;
}

// Allow, as the Linux server reads TOLVANE_ALLOW: networks, ADDRESS/PREFIX
// or ADDRESS, separated by spaces or tabs; kept as its text, which the
// server's start-up reads again.
int ReadAllowValue(std::array<char, kMaxAllowText + 1>& out, SettingRefusal& refused) {
    constexpr const wchar_t* kWanted =
        L"IPv4 networks, ADDRESS/PREFIX or ADDRESS, separated by spaces, at most 64 (REG_SZ)";
    static std::array<wchar_t, kMaxAllowText + 1> text{};
    text.fill(L'\0');
    DWORD type = REG_NONE;
    DWORD size = sizeof text;  // bytes
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, L"Allow", RRF_RT_ANY | RRF_NOEXPAND,
                                        &type, text.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return 0;
    }
    refused.name = L"Allow";
    if (type != REG_SZ) {
        RefuseType(refused, L"Allow", type, kWanted);
        return -1;
    }
    if (status != ERROR_SUCCESS) {
        (void)std::swprintf(refused.text.data(), refused.text.size(), L"Allow is longer than any list; it must be %ls",
                            kWanted);
        return -1;
    }
    text.back() = L'\0';
    std::array<char, kMaxAllowText + 1> narrow{};
    std::size_t length = 0;
    for (; text[length] != L'\0'; ++length) {
        if (text[length] >= 0x80) {
            std::array<wchar_t, 100> shown{};
            ShowText(text.data(), shown);
            (void)std::swprintf(refused.text.data(), refused.text.size(), L"Allow is \"%ls\"; it must be %ls",
                                shown.data(), kWanted);
            return -1;
        }
        narrow[length] = static_cast<char>(text[length]);
    }
    static AllowList list;
    AllowProblem problem;
    if (ReadAllowList(std::string_view(narrow.data(), length), list, problem) != 0) {
        // The word at fault, shown printable, and the rule it breaks.
        std::array<wchar_t, 100> word{};
        std::array<wchar_t, 100> shown{};
        for (std::size_t i = 0; i < problem.word.size() && i + 1 < word.size(); ++i) {
            word[i] = static_cast<wchar_t>(static_cast<unsigned char>(problem.word[i]));
        }
        ShowText(word.data(), shown);
        const std::string_view why = problem.why;
        (void)std::swprintf(refused.text.data(), refused.text.size(), L"Allow is refused: \"%ls\" %.*hs; it must be %ls",
                            shown.data(), static_cast<int>(why.size()), why.data(), kWanted);
        return -1;
    }
    out = narrow;
    return 0;
}

// ForgetUnreachable or ForgetSilent, as the Linux server reads
// TOLVANE_FORGET_UNREACHABLE and TOLVANE_FORGET_SILENT: a time span from 10 s
// to 3650 d; kept as its text, which the server's start-up reads again.
int ReadForgetValue(const wchar_t* name, std::array<char, 64>& out, SettingRefusal& refused) {
    constexpr const wchar_t* kWanted = L"a time span from 10s to 3650d, such as 90s or 1h 30min (REG_SZ)";
    std::array<wchar_t, 64> text{};
    DWORD type = REG_NONE;
    DWORD size = sizeof text;  // bytes
    const LSTATUS status =
        RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, name, RRF_RT_ANY | RRF_NOEXPAND, &type, text.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) {
        return 0;
    }
    refused.name = name;
    if (type != REG_SZ) {
        RefuseType(refused, name, type, kWanted);
        return -1;
    }
    text.back() = L'\0';
    std::array<char, 64> narrow{};
    bool ascii = status == ERROR_SUCCESS;
    std::size_t length = 0;
    for (; ascii && text[length] != L'\0'; ++length) {
        ascii = text[length] < 0x80;
        narrow[length] = static_cast<char>(text[length]);
    }
    std::int64_t milliseconds = 0;
    const char* why = nullptr;
    if (!ascii || ReadTimeSpan(std::string_view(narrow.data(), length), milliseconds, why) != 0 ||
        milliseconds < kLeastForgetMilliseconds || milliseconds > kMostForgetMilliseconds) {
        std::array<wchar_t, 100> shown{};
        ShowText(text.data(), shown);
        (void)std::swprintf(refused.text.data(), refused.text.size(), L"%ls is \"%ls\"%ls; it must be %ls", name,
                            shown.data(), status == ERROR_SUCCESS ? L"" : L"...", kWanted);
        return -1;
    }
    out = narrow;
    return 0;
}

}  // namespace

int ReadServiceSettings(ServiceSettings& out, SettingRefusal& refused) {
    if (ReadPort(out.port, refused) != 0) {
        return -1;
    }
    // At least one pass's worst case (a relay to a full table is about
    // 70 KiB) would fit a smaller file whole only by going past it.
    if (ReadBounded(L"LogFileBytes", 64U * 1024U, 1024U * 1024U * 1024U, out.logFileBytes, refused) != 0) {
        return -1;
    }
    if (ReadBounded(L"LogFiles", 2, kMostLogFiles, out.logFiles, refused) != 0) {
        return -1;
    }
    if (ReadWelcome(out.welcome, refused) != 0) {
        return -1;
    }
    if (ReadRateLimitValue(out.rateLimit, refused) != 0) {
        return -1;
    }
    if (ReadAllowValue(out.allow, refused) != 0) {
        return -1;
    }
    if (ReadForgetValue(L"ForgetUnreachable", out.forgetUnreachable, refused) != 0) {
        return -1;
    }
    return ReadForgetValue(L"ForgetSilent", out.forgetSilent, refused);
}

}  // namespace tolvane
