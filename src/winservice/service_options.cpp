#include "winservice/service_options.h"

#include <windows.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "winservice/service_settings.h"

namespace tolvane {
namespace {

constexpr DWORD kRestartDelayMs = 5000;
constexpr DWORD kResetSeconds = 24 * 60 * 60;

int Fail(const char* step) {
    (void)std::fprintf(stderr, "tolvane-service: %s failed: error %lu\n", step, GetLastError());
    return -1;
}

int SetFailureActions(SC_HANDLE service) {
    std::array<SC_ACTION, 3> actions{{{SC_ACTION_RESTART, kRestartDelayMs},
                                      {SC_ACTION_RESTART, kRestartDelayMs},
                                      {SC_ACTION_RESTART, kRestartDelayMs}}};
    SERVICE_FAILURE_ACTIONSW failure{kResetSeconds, nullptr, nullptr, static_cast<DWORD>(actions.size()),
                                     actions.data()};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
        return Fail("setting the failure actions");
    }
    (void)std::printf("failure actions: restart after %lu ms, three times; reset after %lu s\n", kRestartDelayMs,
                      kResetSeconds);
    return 0;
}

// An unquoted path with a space may be read by the system as a shorter
// program's path and its arguments: the path of this program, quoted, takes
// its place, with whatever followed it.
int QuotePath(SC_HANDLE service) {
    alignas(QUERY_SERVICE_CONFIGW) std::array<unsigned char, 8192> buffer{};
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    DWORD needed = 0;
    if (!QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
        return Fail("reading the service's configuration");
    }
    const wchar_t* path = config->lpBinaryPathName;
    std::array<wchar_t, MAX_PATH + 1> program{};
    const DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length == 0 || length >= program.size()) {
        return Fail("finding the program's own path");
    }
    if (path == nullptr || path[0] == L'"' || std::wcschr(path, L' ') == nullptr) {
        (void)std::printf("service path: left as it is\n");
        return 0;
    }
    if (_wcsnicmp(path, program.data(), length) != 0 || (path[length] != L'\0' && path[length] != L' ')) {
        (void)std::printf("service path: not this program's, left as it is\n");
        return 0;
    }
    std::array<wchar_t, 2 * MAX_PATH> quoted{};
    if (std::swprintf(quoted.data(), quoted.size(), L"\"%ls\"%ls", program.data(), path + length) < 0) {
        return Fail("quoting the service's path");
    }
    if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted.data(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return Fail("quoting the service's path");
    }
    (void)std::printf("service path: quoted\n");
    return 0;
}

constexpr const wchar_t* kParametersKey = L"SYSTEM\\CurrentControlSet\\Services\\TolvaneServer\\Parameters";

// The values the installer reads back and hands on.
constexpr std::array<const char*, 8> kKeptValues{"Port",      "LogFileBytes", "LogFiles",          "Welcome",
                                                 "RateLimit", "Allow",        "ForgetUnreachable", "ForgetSilent"};

}  // namespace

int RestoreSetting(const char* setting) {
    const char* equals = std::strchr(setting, '=');
    const std::size_t nameLength = equals != nullptr ? static_cast<std::size_t>(equals - setting) : 0;
    bool known = false;
    for (const char* kept : kKeptValues) {
        known = known || (std::strlen(kept) == nameLength && std::strncmp(kept, setting, nameLength) == 0);
    }
    if (!known) {
        (void)std::fprintf(stderr, "tolvane-service: --configure takes NAME=VALUE of the service's own values\n");
        return -1;
    }
    const char* value = equals + 1;
    if (*value == '\0') {
        return 0;  // not there before: stays absent
    }
    std::array<wchar_t, 64> name{};
    std::array<wchar_t, 1400> text{};
    for (std::size_t i = 0; i < nameLength; ++i) {
        name[i] = static_cast<wchar_t>(static_cast<unsigned char>(setting[i]));
    }
    DWORD type = REG_SZ;
    if (value[0] == '#' && value[1] == '#') {
        value += 1;
    } else if (value[0] == '#' && value[1] == '%') {
        type = REG_EXPAND_SZ;
        value += 2;
    } else if (value[0] == '#') {
        char* end = nullptr;
        const unsigned long long number = std::strtoull(value + 1, &end, 10);
        if (value[1] < '0' || value[1] > '9' || *end != '\0' || number > 0xFFFFFFFFULL) {
            (void)std::fprintf(stderr, "tolvane-service: %.*s: only a DWORD or a string is put back\n",
                               static_cast<int>(nameLength), setting);
            return -1;
        }
        const auto dword = static_cast<DWORD>(number);
        if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParametersKey, name.data(), REG_DWORD, &dword, sizeof dword) !=
            ERROR_SUCCESS) {
            return Fail("writing a setting back");
        }
        (void)std::printf("%.*s: kept, %lu\n", static_cast<int>(nameLength), setting, static_cast<unsigned long>(dword));
        return 0;
    }
    // The installer's form is the system's code page; so is this conversion.
    const int length = MultiByteToWideChar(CP_ACP, 0, value, -1, text.data(), static_cast<int>(text.size()));
    if (length <= 0) {
        return Fail("reading a setting's text");
    }
    if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParametersKey, name.data(), type, text.data(),
                        static_cast<DWORD>(length) * sizeof(wchar_t)) != ERROR_SUCCESS) {
        return Fail("writing a setting back");
    }
    (void)std::printf("%.*s: kept\n", static_cast<int>(nameLength), setting);
    return 0;
}

int ConfigureService(int count, char** settings) {
    int restored = 0;
    for (int i = 0; i < count; ++i) {
        if (RestoreSetting(settings[i]) != 0) {
            restored = -1;
        }
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return Fail("opening the service manager");
    }
    // A restart among the failure actions needs the right to start it.
    SC_HANDLE service =
        OpenServiceW(manager, kServiceName, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_START);
    if (service == nullptr) {
        const int failed = Fail("opening the service TolvaneServer");
        (void)CloseServiceHandle(manager);
        return failed;
    }
    const int actions = SetFailureActions(service);
    const int path = QuotePath(service);
    (void)CloseServiceHandle(service);
    (void)CloseServiceHandle(manager);
    return actions == 0 && path == 0 && restored == 0 ? 0 : -1;
}

}  // namespace tolvane
