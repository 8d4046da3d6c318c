#include "control/control_request.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "control/start_record.h"
#include "control/user_name.h"
#include "net/clock.h"
#include "net/counters.h"
#include "net/elapsed.h"
#include "net/endpoint.h"
#include "protocol/hex_digits.h"
#include "protocol/shown_bytes.h"
#include "protocol/text_writer.h"
#include "relay/allow_members.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "relay/limit_datagram.h"
#include "relay/rate_limit_setting.h"
#include "relay/source_buckets.h"
#include "relay/member_marks.h"
#include "version.h"

namespace tolvane {
namespace {

void AppendHex(TextWriter& out, std::string_view bytes) {
    if (bytes.empty()) {
        out.Append("-");
        return;
    }
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        const char pair[2] = {kHexDigits[byte >> 4], kHexDigits[byte & 15]};
        out.Append(std::string_view(pair, 2));
    }
}

void AppendNumber(TextWriter& out, std::string_view name, std::uint64_t value) {
    out.Append(name);
    out.Append(" ");
    // Counters stay far below 2^63 in any run.
    out.AppendDecimal(static_cast<std::int64_t>(value));
    out.Append("\n");
}

std::string_view StartKindName(StartKind kind) {
    switch (kind) {
    case StartKind::Fresh:
        return "fresh";
    case StartKind::Restored:
        return "restored";
    case StartKind::Refused:
        return "refused";
    case StartKind::ByHand:
        break;
    }
    return "by_hand";
}

// The counters by the names status gives them, in the order it gives them.
struct NamedCounter {
    std::string_view name;
    std::uint64_t ServerCounters::*field;
};
constexpr std::array<NamedCounter, 20> kCounterNames = {{
    {"datagrams_received", &ServerCounters::datagramsReceived},
    {"invalid_datagrams", &ServerCounters::invalidDatagrams},
    {"announcements_join", &ServerCounters::joins},
    {"announcements_leave", &ServerCounters::leaves},
    {"announcements_absence", &ServerCounters::absences},
    {"rejected_capacity", &ServerCounters::rejectedCapacity},
    {"rejected_not_member", &ServerCounters::rejectedNotMember},
    {"rejected_server_notice", &ServerCounters::rejectedServerNotice},
    {"rejected_no_command", &ServerCounters::rejectedNoCommand},
    {"notices_sent", &ServerCounters::noticesSent},
    {"send_errors", &ServerCounters::sendErrors},
    {"receive_drops", &ServerCounters::receiveDrops},
    {"control_replies_dropped", &ServerCounters::controlRepliesDropped},
    {"announcements_limited", &ServerCounters::announcementsLimited},
    {"datagrams_not_allowed", &ServerCounters::datagramsNotAllowed},
    {"bounces", &ServerCounters::bounces},
    {"sends_retried", &ServerCounters::sendsRetried},
    {"notices_passed_over", &ServerCounters::noticesPassedOver},
    {"forgotten_unreachable", &ServerCounters::forgottenUnreachable},
    {"forgotten_silent", &ServerCounters::forgottenSilent},
}};

void Status(TextWriter& out) {
    const StartRecord& start = ThisStart();
    out.Append("ok\nprotocol_version ");
    out.Append(kVersion);
    out.Append("\npackage_version ");
    out.Append(kPackageVersion);
    out.Append("\n");
    AppendNumber(out, "port", ServerPort);
    const std::int64_t startedAt = start.startedAt > 0 ? start.startedAt : 0;
    const std::int64_t now = WallClockSeconds();
    AppendNumber(out, "start_time", static_cast<std::uint64_t>(startedAt));
    // The wall clock may have been set back since.
    AppendNumber(out, "up_seconds", static_cast<std::uint64_t>(now > startedAt ? now - startedAt : 0));
    out.Append("start ");
    out.Append(StartKindName(start.kind));
    out.Append("\n");
    const bool restored = start.kind == StartKind::Restored;
    AppendNumber(out, "restored_members", restored && start.members > 0 ? static_cast<std::uint64_t>(start.members) : 0);
    AppendNumber(out, "restored_packet_id", restored ? start.packetId : 0);
    out.Append("start_why ");
    AppendHex(out, std::string_view(start.why.data(), strnlen(start.why.data(), start.why.size())));
    out.Append("\n");
    AppendNumber(out, "members", static_cast<std::uint64_t>(CountClients()));
    AppendNumber(out, "members_unreachable", static_cast<std::uint64_t>(CountUnreachable()));
    for (const NamedCounter& counter : kCounterNames) {
        AppendNumber(out, counter.name, Counters.*counter.field);
    }
    const RateLimit& limit = CurrentRateLimit();
    AppendNumber(out, "rate_limit_per_second", limit.on ? limit.perSecond : 0);
    AppendNumber(out, "rate_limit_burst", limit.on ? limit.burst : 0);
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
        out.AppendDecimal(MillisecondsSince(slot.heardAt, now));
        out.Append(" ");
        AppendHex(out, slot.Name());
        out.Append(" ");
        AppendHex(out, slot.Note());
        // What its source's bucket held back, and how long ago the last.
        const SourceBucket* bucket = FindBucket(slot.address);
        const bool limited = bucket != nullptr && bucket->limited != 0;
        out.Append(" ");
        out.AppendDecimal(limited ? static_cast<std::int64_t>(bucket->limited) : 0);
        out.Append(" ");
        if (limited) {
            out.AppendDecimal(MillisecondsSince(bucket->limitedAt, now));
        } else {
            out.Append("-");
        }
        out.Append(" ");
        out.AppendDecimal(slot.bounces);
        out.Append(" ");
        out.AppendDecimal(slot.bounces > 0 ? MillisecondsSince(slot.firstBounceAt, now) : 0);
        out.Append(" ");
        out.AppendDecimal(slot.bounces > 0 ? MillisecondsSince(slot.lastBounceAt, now) : 0);
        out.Append(Marks[static_cast<std::size_t>(i)].passedOver ? " 1\n" : " 0\n");
    }
}

// The user that asked, by name and uid, as the kernel vouches for them.
void AppendRequester(TextWriter& out, const ControlCaller& caller) {
    if (caller.pid <= 0 || caller.uid < 0) {
        out.Append("unknown (no credentials)");
        return;
    }
    if (AppendUserName(out, caller.uid)) {
        out.Append(" ");
    } else {
        out.Append("a user without a name ");
    }
    out.Append("(uid ");
    out.AppendDecimal(caller.uid);
    out.Append(")");
}

// A new limit from the service's reload (or an operator), in force at once
// for every source; the buckets and the members stay.
void SetLimit(TextWriter& out, std::string_view argument, const ControlCaller& caller) {
    RateLimit limit;
    if (ReadRateLimit(argument, limit) != 0) {
        out.Append("error not a rate limit (off, on, N/s or N/s,B; N and B from 1 to 100000)\n");
        return;
    }
    ApplyRateLimit(limit);
    out.Append("ok\nrate_limit ");
    AppendRateLimit(out, limit);
    out.Append("\n");
    char line[512];
    TextWriter audit{line, sizeof line - 1};
    audit.Append("rate limit now ");
    AppendRateLimit(audit, limit);
    audit.Append(", at the request of ");
    AppendRequester(audit, caller);
    line[audit.length] = '\0';
    (void)std::fprintf(stderr, "%s\n", line);
}

void Forget(TextWriter& out, std::string_view argument, const ControlCaller& caller) {
    Ipv4Address address = 0;
    if (ReadDottedAddress(argument, address) != 0) {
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
    // The journal's line, before the leave frees the slot: room for a name
    // of 63 bytes each shown as four, and the longest user name there is.
    char line[2048];
    TextWriter audit{line, sizeof line - 1};
    audit.Append("forgot ");
    audit.AppendAddress(address);
    audit.Append(" (name ");
    AppendShownBytes(audit, name);
    audit.Append(") at the request of ");
    AppendRequester(audit, caller);
    line[audit.length] = '\0';
    (void)std::fprintf(stderr, "%s\n", line);
    LeaveClient(address);
}

// A new allow-list. The members outside it are listed before they go, from
// the table as it stands: ApplyAllowList frees each and relays its leave.
void Allow(TextWriter& out, std::string_view argument) {
    AllowList list;
    if (argument != "everyone") {
        AllowProblem problem;
        if (ReadAllowList(argument, list, problem) != 0) {
            out.Append("error the allow-list ");
            if (!problem.word.empty()) {
                out.Append("has ");
                AppendShownBytes(out, problem.word);
                out.Append(", which ");
            }
            out.Append(problem.why);
            out.Append("\n");
            return;
        }
    }
    out.Append("ok\nnetworks ");
    out.AppendDecimal(static_cast<std::int64_t>(list.everyone ? 0 : list.count));
    out.Append("\n");
    for (const ClientSlot& slot : ClientTable) {
        if (slot.inUse && !AllowListAdmits(list, slot.address)) {
            out.Append("forgot ");
            out.AppendAddress(slot.address);
            out.Append(" ");
            AppendHex(out, slot.Name());
            out.Append("\n");
        }
    }
    (void)ApplyAllowList(list);
}

}  // namespace

void NoteServerStart() { ThisStart().startedAt = WallClockSeconds(); }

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
    } else if (command == "rate-limit" && space != std::string_view::npos) {
        SetLimit(out, argument, caller);
    } else if (command == "allow" && space != std::string_view::npos) {
        Allow(out, argument);
    } else {
        out.Append("error unknown request (status, members, forget ADDRESS, rate-limit LIMIT or allow NETWORKS)\n");
    }
    return out.length;
}

}  // namespace tolvane
