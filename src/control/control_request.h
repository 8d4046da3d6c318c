// What the server answers on its control socket: one request, one reply,
// both short texts, worked out from a fixed buffer at a cost bounded by the
// table's 255 slots.
//
// Requests: "status", "members", "forget ADDRESS", "rate-limit LIMIT" (a line feed at the end is
// taken). A reply is lines, each ended by a line feed; its first is "ok" or
// "error MESSAGE". Every value after "ok" is of one of four kinds, so that a
// client can check each before it shows it: a number (decimal digits, no
// sign, no leading zero), a version (letters, digits and . + ~ : -), an
// address (dotted decimal) or bytes in lowercase hexadecimal ("-" when none),
// which carries any byte as it is.
//   status:  "NAME VALUE" lines, each name once, in this order:
//            protocol_version and package_version (versions); port;
//            start_time (seconds since 1970) and up_seconds; start (fresh,
//            restored, refused or by_hand), restored_members,
//            restored_packet_id and start_why (hexadecimal): what this start
//            took over, or why nothing; members; members_unreachable
//            (those with bounces or passed over); then every counter since
//            this start by its name: datagrams_received, invalid_datagrams,
//            announcements_join, announcements_leave, announcements_absence,
//            rejected_capacity, rejected_not_member, rejected_server_notice,
//            rejected_no_command, notices_sent, send_errors, receive_drops
//            (the kernel's, since the socket was made), control_replies_dropped,
//            announcements_limited, datagrams_not_allowed, bounces,
//            sends_retried, notices_passed_over, forgotten_unreachable,
//            forgotten_silent; then the rate limit in force,
//            rate_limit_per_second and rate_limit_burst (both 0 when off).
//   members: "member SLOT ADDRESS HEARD_MS_AGO NAME NOTE LIMITED LIMITED_MS_AGO
//            BOUNCES FIRST_BOUNCE_MS_AGO LAST_BOUNCE_MS_AGO PASSED_OVER" a
//            member, in slot order; NAME and NOTE in hexadecimal; LIMITED the
//            datagrams its address's bucket held back, LIMITED_MS_AGO since
//            the last of them ("-" when none); BOUNCES the notices undelivered
//            since it was last heard from (both times 0 when none);
//            PASSED_OVER 1 while the relay passes it over, else 0.
//   rate-limit: "rate_limit LIMIT": the limit (off, on, N/s or N/s,B) is in
//            force for every source from now on, as a reload sets it.
//   forget:  "forgot ADDRESS NAME": the member's slot is freed and its leave
//            relayed to the members that remain, as its own leave would be.
//   allow NETWORKS, or allow everyone: the allow-list from now on (what a
//            reload hands over from TOLVANE_ALLOW), "networks COUNT" (0 for
//            everyone), then "forgot ADDRESS NAME" for each member outside
//            it, forgotten as by a forget.
// Anything else changes nothing and gets an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/allow_list.h"

namespace tolvane {

// The longest request there is (an allow with the longest list), with room
// to spare; a longer one is refused.
inline constexpr std::size_t kMaxControlRequest = 1280;
static_assert(kMaxControlRequest >= sizeof "allow " + kMaxAllowText);
// Room for the longest reply: every slot in use with the longest name and
// note and every count and time at its widest (about 405 bytes a member),
// and less than tolvane-control's room for an answer (128 KiB).
inline constexpr std::size_t kControlReplyCapacity = std::size_t{120} * 1024;

// Who asked, from the kernel's credentials, for the journal line of a
// forget. A pid of 0 means the kernel had none to give: the request was
// queued before the socket asked for them, and the uid it then reports
// (the overflow uid, 65534) is nobody's.
struct ControlCaller {
    long long uid = -1;
    long long pid = 0;
};

// The moment this run began, for status: taken once at start-up, into
// ThisStart().startedAt.
void NoteServerStart();

// Answers `request` (its bytes as received; `truncated` when the socket had
// more than fit) into `reply`, of kControlReplyCapacity bytes at least, and
// returns the reply's length.
std::size_t AnswerControlRequest(std::string_view request, bool truncated, const ControlCaller& caller,
                                 char* reply);

}  // namespace tolvane
