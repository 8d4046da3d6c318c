#include "shell/server.h"

#include "net/endpoint.h"
#include "relay/handle_datagram.h"
#include "relay/member_marks.h"
#include "log/log.h"
#include "service/service.h"
#include "shell/port_argument.h"

namespace tolvane {

int RunServer(int argc, char** argv) {
    LogStart();
    LogWrite("Tolvane Server ");
    LogWrite(kVersion);
    LogWrite("  Copyright (c) 2026 the Tolvane developers\n");

    ServerPort = argc > 1 ? ReadPortArgument(argv[1]) : kDefaultPort;

    ServiceStart();
    if (OpenEndpoint() != 0) {
        LogFlush();
        ServiceOpenFailed();
        return -1;
    }
    SetBounceSink(NoteBounce);
    ServiceReady();

    for (;;) {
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
        if (ReceiveDatagram(datagram) != 0) {
            continue;
        }
        HandleDatagram(datagram.text, datagram.source);
    }
}

}  // namespace tolvane
