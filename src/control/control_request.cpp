#include "control/control_request.h"

#include <cstdio>
#include <cstring>

#include "net/clock.h"
#include "net/counters.h"
#include "net/endpoint.h"
#include "protocol/text_writer.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "version.h"

namespace tolvane {
namespace {

std::int64_t startedAt = 0;

// An IPv4 address in strict dotted decimal: four parts of 1 to 3 digits,
// each at most 255, and nothing else.
bool ReadAddress(std::string_view text, Ipv4Address& address) {
    std::uint32_t parts[4] = {};
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') {
                return false;
            }
            ++at;
        }
        std::size_t digits = 0;
        std::uint32_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value > 255) {
            return false;
        }
        parts[part] = value;
    }
    if (at != text.size()) {
        return false;
    }
    const unsigned char bytes[4] = {static_cast<unsigned char>(parts[0]), static_cast<unsigned char>(parts[1]),
                                    static_cast<unsigned char>(parts[2]), static_cast<unsigned char>(parts[3])};
    std::memcpy(&address, bytes, sizeof address);
    return true;
}

void AppendHex(TextWriter& out, std::string_view bytes) {
    if (bytes.empty()) {
        out.Append("-");
        return;
    }
    constexpr std::string_view kDigits = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const char pair[2] = {kDigits[byte >> 4], kDigits[byte & 15]};
        out.Append(std::string_view(pair, 2));
    }
}

void AppendCounter(TextWriter& out, std::string_view name, std::uint64_t value) {
    out.Append(name);
    out.Append(" ");
    // Counters stay far below 2^63 in any run.
    out.AppendDecimal(static_cast<std::int64_t>(value));
    out.Append("\n");
}

void Status(TextWriter& out) {
    out.Append("ok\nversion ");
    out.Append(kVersion);
    out.Append("\n");
    AppendCounter(out, "port", ServerPort);
    AppendCounter(out, "start_time", static_cast<std::uint64_t>(startedAt));
    AppendCounter(out, "members", static_cast<std::uint64_t>(CountClients()));
    const ServerCounters& c = Counters;
    AppendCounter(out, "datagrams_received", c.datagramsReceived);
    AppendCounter(out, "invalid_datagrams", c.invalidDatagrams);
    AppendCounter(out, "announcements_join", c.joins);
    AppendCounter(out, "announcements_leave", c.leaves);
    AppendCounter(out, "announcements_absence", c.absences);
    AppendCounter(out, "rejected_capacity", c.rejectedCapacity);
    AppendCounter(out, "rejected_not_member", c.rejectedNotMember);
    AppendCounter(out, "rejected_server_notice", c.rejectedServerNotice);
    AppendCounter(out, "rejected_no_command", c.rejectedNoCommand);
    AppendCounter(out, "notices_sent", c.noticesSent);
    AppendCounter(out, "send_errors", c.sendErrors);
    AppendCounter(out, "receive_drops", c.receiveDrops);
    AppendCounter(out, "control_replies_dropped", c.controlRepliesDropped);
}

void Members(TextWriter& out) {
    out.Append("ok\n");
    const std::int64_t now = MonotonicMilliseconds();
    for (int i = 0; i < kClientSlots; ++i) {
        const ClientSlot& slot = ClientTable[static_cast<std::size_t>(i)];
        if (!slot.inUse) {
            continue;
        }
        out.Append("member ");
        out.AppendDecimal(i);
        out.Append(" ");
        out.AppendAddress(slot.address);
        out.Append(" ");
        out.AppendDecimal(now >= slot.heardAt ? now - slot.heardAt : 0);
        out.Append(" ");
        AppendHex(out, slot.Name());
        out.Append(" ");
        AppendHex(out, slot.Note());
        out.Append("\n");
    }
}

void Forget(TextWriter& out, std::string_view argument, const ControlCaller& caller) {
    Ipv4Address address = 0;
    if (!ReadAddress(argument, address)) {
        out.Append("error not an IPv4 address in dotted decimal\n");
        return;
    }
    const int index = FindClient(address);
    if (index < 0) {
        out.Append("error not a member: ");
        out.AppendAddress(address);
        out.Append("\n");
        return;
    }
    const std::string_view name = ClientTable[static_cast<std::size_t>(index)].Name();
    out.Append("ok\nforgot ");
    out.AppendAddress(address);
    out.Append(" ");
    AppendHex(out, name);
    out.Append("\n");
    // The journal's line, before the leave frees the slot. The name goes as
    // hexadecimal too: the journal is read on terminals.
    char hexName[2 * 64 + 2];
    TextWriter hex{hexName, sizeof hexName - 1};
    AppendHex(hex, name);
    hexName[hex.length] = '\0';
    const AddressText shown = FormatAddress(address);
    (void)std::fprintf(stderr, "forgot %.*s (name %s) at the request of uid %lld\n",
                       static_cast<int>(shown.length), shown.bytes.data(), hexName, caller.uid);
    LeaveClient(address);
}

}  // namespace

void NoteServerStart() { startedAt = WallClockSeconds(); }

std::size_t AnswerControlRequest(std::string_view request, bool truncated, const ControlCaller& caller,
                                 char* reply) {
    TextWriter out{reply, kControlReplyCapacity};
    if (truncated || request.size() > kMaxControlRequest) {
        out.Append("error request too long\n");
        return out.length;
    }
    if (!request.empty() && request.back() == '\n') {
        request.remove_suffix(1);
    }
    const std::size_t space = request.find(' ');
    const std::string_view command = request.substr(0, space);
    const std::string_view argument = space == std::string_view::npos ? std::string_view() : request.substr(space + 1);
    if (command == "status" && space == std::string_view::npos) {
        Status(out);
    } else if (command == "members" && space == std::string_view::npos) {
        Members(out);
    } else if (command == "forget" && space != std::string_view::npos) {
        Forget(out, argument, caller);
    } else {
        out.Append("error unknown request (status, members or forget ADDRESS)\n");
    }
    return out.length;
}

}  // namespace tolvane
