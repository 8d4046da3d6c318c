// What the service manager reports of TolvaneServer's configuration, for
// the installer's check: its path and its failure actions, as
// QueryServiceConfigW and QueryServiceConfig2W give them, one per line:
//   path: TEXT
//   failure actions: reset N s, M actions: restart/5000 ...
// Exit status 0, or 1 when the service cannot be asked.
#include <windows.h>

#include <array>
#include <cstdio>

int main() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceW(manager, L"TolvaneServer", SERVICE_QUERY_CONFIG) : nullptr;
    if (service == nullptr) {
        (void)std::printf("cannot open the service: error %lu\n", GetLastError());
        return 1;
    }
    alignas(QUERY_SERVICE_CONFIGW) std::array<unsigned char, 8192> buffer{};
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
        (void)std::printf("path: %ls\n", config->lpBinaryPathName);
    } else {
        (void)std::printf("path: error %lu\n", GetLastError());
    }
    buffer.fill(0);
    auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &needed)) {
        (void)std::printf("failure actions: reset %lu s, %lu actions:", failure->dwResetPeriod, failure->cActions);
        for (DWORD i = 0; i < failure->cActions && failure->lpsaActions != nullptr; ++i) {
            const SC_ACTION& action = failure->lpsaActions[i];
            (void)std::printf(" %s/%lu", action.Type == SC_ACTION_RESTART ? "restart" : "other", action.Delay);
        }
        (void)std::printf("\n");
    } else {
        (void)std::printf("failure actions: error %lu\n", GetLastError());
    }
    (void)CloseServiceHandle(service);
    (void)CloseServiceHandle(manager);
    return 0;
}
