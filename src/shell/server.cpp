#include "shell/server.h"

#include <cstdio>

#include "net/endpoint.h"
#include "relay/allow_members.h"
#include "relay/handle_datagram.h"
#include "net/clock.h"
#include "relay/forget_members.h"
#include "relay/member_marks.h"
#include "shell/forget_settings.h"
#include "log/log.h"
#include "log/log_words.h"
#include "service/service.h"
#include "relay/limit_datagram.h"
#include "shell/allow_setting.h"
#include "shell/port_argument.h"
#include "shell/rate_limit_environment.h"

namespace tolvane {

int RunServer(int argc, char** argv) {
    LogStart();
    LogWrite(kBannerPrefix);
    LogWrite(kVersion);
    LogWrite("  Copyright (c) 2026 the Tolvane developers\n");

    ServerPort = argc > 1 ? ReadPortArgument(argv[1]) : kDefaultPort;
    if (ReadRateLimitEnvironment() != 0 || ReadAllowSetting() != 0) {
        LogFlush();
        return -1;
    }
    if (char problems[kForgetProblemsCapacity]; ReadForgetSettings(problems, sizeof problems) != 0) {
        // The banner goes out before the complaint.
        LogFlush();
        (void)std::fputs(problems, stderr);
        return -1;
    }

    ServiceStart();
    if (OpenEndpoint() != 0) {
        LogFlush();
        ServiceOpenFailed();
        return -1;
    }
    SetBounceSink(NoteBounce);
    // Forgetting members needs a wake-up now and then, even with nothing
    // to receive; without it the receive waits for ever, as it always has.
    if (const int wait = ForgetWaitMilliseconds(); wait > 0) {
        (void)SetReceiveWait(wait);
    }
    ServiceReady();
    // Members kept from a run before may be outside the list this one reads.
    if (!ServerAllowList.everyone) {
        (void)ApplyAllowList(ServerAllowList);
    }

    for (;;) {
        ForgetDueMembers(MonotonicMilliseconds());
        LogFlush();
        ServiceShowMembers();
        const int waited = ServiceAwaitDatagram();
        if (waited < 0) {
            return 0;  // asked to stop, between two datagrams
        }
        if (waited > 0) {
            continue;  // a control request was answered
        }
        Datagram datagram{};
        if (ReceiveDatagramUnlogged(datagram) != 0) {
            continue;
        }
        if (LimitDatagram(datagram.text, datagram.source, MonotonicMilliseconds())) {
            continue;
        }
        LogReceivedDatagram(datagram);
        HandleDatagram(datagram.text, datagram.source);
    }
}

}  // namespace tolvane
