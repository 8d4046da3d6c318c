// tolvane-service.exe: the server as a Windows service (TolvaneServer). It
// runs the console program's own start-up and receive loop, with the port
// from its registry settings and the log going to a file instead of standard
// output. Started by hand it only says what it is: the console program is
// tolvane-server.exe. `--remove-log`, which the uninstaller runs once the
// service has stopped, deletes the log and its folder; `--configure`, which
// the installer runs once the service is installed, sets what the service
// manager does when it fails (see service_options.h).
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "log/log.h"
#include "log/received_text.h"
#include "net/endpoint.h"
#include "relay/welcome.h"
#include "shell/server.h"
#include "winservice/event_log.h"
#include "winservice/log_file.h"
#include "winservice/service_control.h"
#include "winservice/service_options.h"
#include "winservice/service_settings.h"
#include "winservice/windows_service.h"

namespace tolvane {
namespace {

void ReportFailure(const wchar_t* text) { ReportToEventLog(text, true); }

ServiceExitCode Serve() {
    ServiceSettings settings;
    SettingRefusal refused;
    std::array<wchar_t, 400> line{};
    if (ReadServiceSettings(settings, refused) != 0) {
        (void)std::swprintf(line.data(), line.size(),
                            L"Tolvane server not started: the setting %ls (under "
                            L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\TolvaneServer\\Parameters) "
                            L"is refused: %ls",
                            refused.name, refused.text.data());
        ReportFailure(line.data());
        return kBadSetting;
    }
    unsigned long error = 0;
    if (OpenLogFile(settings.logFileBytes, settings.logFiles, error) != 0) {
        ErrorText reason{};
        DescribeSystemError(error, reason);
        (void)std::swprintf(line.data(), line.size(),
                            L"Tolvane server not started: cannot open its log in %ls: %ls (error %lu)", LogFolder(),
                            reason.data(), error);
        ReportFailure(line.data());
        return kCannotOpenLog;
    }
    std::uint32_t removed = 0;
    std::uint32_t highest = 0;
    unsigned long removal = 0;
    const int surplus = RemoveSurplusLogFiles(removed, highest, removal);
    if (removed != 0) {
        (void)std::swprintf(line.data(), line.size(),
                            L"Tolvane server removed %lu of its oldest log files, up to server.%lu.log, in %ls: "
                            L"LogFiles is %lu",
                            static_cast<unsigned long>(removed), static_cast<unsigned long>(highest), LogFolder(),
                            static_cast<unsigned long>(settings.logFiles));
        ReportToEventLog(line.data(), false);
    }
    if (surplus != 0) {
        ErrorText reason{};
        DescribeSystemError(removal, reason);
        (void)std::swprintf(line.data(), line.size(),
                            L"Tolvane server cannot remove a log file beyond LogFiles %lu in %ls: %ls (error %lu)",
                            static_cast<unsigned long>(settings.logFiles), LogFolder(), reason.data(), removal);
        ReportToEventLog(line.data(), true);
    }
    SetLogOutput(WriteLogFile);
    // As under systemd: each line of a received text after its mark, so that
    // no datagram can write a line that reads as the server's own, and
    // tolvane-log's sessions over this log cannot be misled.
    MarkReceivedText(true);

    WelcomeOn = settings.welcome;
    // The server's start-up reads the rate limit, the allow-list and the
    // forget settings from the environment: the registry's values are the only ones the service takes
    // (an empty value removes one the system may have set).
    (void)_putenv_s("TOLVANE_RATE_LIMIT", settings.rateLimit.data());
    (void)_putenv_s("TOLVANE_ALLOW", settings.allow.data());
    (void)_putenv_s("TOLVANE_FORGET_UNREACHABLE", settings.forgetUnreachable.data());
    (void)_putenv_s("TOLVANE_FORGET_SILENT", settings.forgetSilent.data());
    // The console program's own start-up, handed the port as its argument.
    std::array<char, 8> port{};
    (void)std::snprintf(port.data(), port.size(), "%u", static_cast<unsigned>(settings.port));
    std::array<char, 16> program{"tolvane-service"};
    std::array<char*, 3> arguments{program.data(), port.data(), nullptr};
    const int served = RunServer(2, arguments.data());

    LogFlush();
    CloseServiceSocket();
    CloseLogFile();
    if (served != 0) {
        return std::strcmp(EndpointFailedStep(), "bind") == 0 ? kCannotBind : kCannotOpenSocket;
    }
    ReportToEventLog(L"Tolvane server stopped", false);
    return kServedAndStopped;
}

void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
    // A service has no standard handles; the C library's streams are given
    // somewhere to go, so that nothing written to them can fail the process.
    (void)std::freopen("NUL", "wb", stdout);
    (void)std::freopen("NUL", "wb", stderr);
    if (StartServiceControl(kServiceName) != 0) {
        return;
    }
    ReportStarting();
    StartEventLog();
    const ServiceExitCode code = Serve();
    StopEventLog();
    ReportStopped(code);
}

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
    // The uninstaller's one command; the service manager passes none.
    if (argc == 2 && std::strcmp(argv[1], "--remove-log") == 0) {
        return tolvane::RemoveLogFolder() == 0 ? 0 : 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--configure") == 0) {
        return tolvane::ConfigureService(argc - 2, argv + 2) == 0 ? 0 : 1;
    }
    std::array<wchar_t, 32> name{};
    (void)std::wcscpy(name.data(), tolvane::kServiceName);
    const std::array<SERVICE_TABLE_ENTRYW, 2> table{{{name.data(), tolvane::ServiceMain}, {nullptr, nullptr}}};
    if (StartServiceCtrlDispatcherW(table.data())) {
        return 0;
    }
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        (void)std::fputs("tolvane-service.exe is the TolvaneServer service and runs only under the service manager;\n"
                         "to serve from a console, run tolvane-server.exe [PORT]\n",
                         stderr);
    }
    return 1;
}
