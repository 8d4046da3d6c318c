#include "relay/handle_datagram.h"

#include "protocol/parse_notice.h"
#include "relay/client_table.h"
#include "relay/member_marks.h"
#include "protocol/command.h"
#include "relay/relay_notice.h"
#include "relay/welcome.h"
#include "log/log.h"
#include "log/log_words.h"
#include "net/clock.h"
#include "net/counters.h"

namespace tolvane {

void HandleDatagram(std::string_view text, Ipv4Address source) {
    // Anything heard from a member, whatever it says, shows it is there.
    ClearMarks(FindClient(source));
    ParsedNotice notice;
    if (ParseNotice(text, notice) != 0) {
        ++Counters.invalidDatagrams;
        return;
    }
    // Taking a server's notice for an announcement would let a server that
    // joined itself (or two servers that joined each other) relay their own
    // notices back and forth forever.
    if (IsServerNotice(notice)) {
        ++Counters.rejectedServerNotice;
        return;
    }
    std::int32_t command = 0;
    if (ReadCommand(notice.values.Get(HeaderIndex::Command), command) != 0) {
        ++Counters.rejectedNoCommand;
        return;
    }
    const Ipv4Address subject = source;
    const std::string_view name = notice.values.Get(HeaderIndex::From);
    const std::string_view note = notice.values.Get(HeaderIndex::Absence);
    switch (command) {
    case CommandJoin:
        JoinClient(subject, name, note);
        break;
    case CommandLeave:
        if (LeaveClient(subject) == 0) {
            ++Counters.leaves;
        } else {
            ++Counters.rejectedNotMember;
        }
        break;
    case CommandAbsence:
        // Only a member may announce a change: otherwise any host that never
        // joined could push notices to every client.
        if (const int index = FindClient(subject); index >= 0) {
            ++Counters.absences;
            NoteHeard(index, note, MonotonicMilliseconds());
            RelayNotice(CommandAbsence, name, subject, note);
        } else {
            ++Counters.rejectedNotMember;
        }
        break;
    default:
        ++Counters.rejectedNoCommand;
        break;
    }
}

void JoinClient(Ipv4Address address, std::string_view name, std::string_view note) {
    // A second join from an address in use keeps the name stored first, but
    // is relayed with what this datagram says.
    int index = FindClient(address);
    const bool added = index < 0;
    if (added) {
        index = AddClient(address, name);
    }
    if (index < 0) {
        ++Counters.rejectedCapacity;
        LogWrite(kCapacityOverLine);
        LogWrite("\n");
        return;
    }
    ++Counters.joins;
    ClearMarks(index);
    NoteHeard(index, note, MonotonicMilliseconds());
    RelayNotice(CommandJoin, name, address, note);
    // Only a join that added the member: a re-join's sender knows who is on.
    if (added) {
        SendWelcome(index);
    }
}

int LeaveClient(Ipv4Address address) {
    const int index = FindClient(address);
    if (index < 0) {
        return -1;
    }
    FreeClient(index);
    // The slot keeps its name until it is taken again; the relay below takes none.
    RelayNotice(CommandLeave, ClientTable[static_cast<std::size_t>(index)].Name(), address, {});
    return 0;
}

}  // namespace tolvane
