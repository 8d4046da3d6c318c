// What the server answers on its control socket: one request, one reply,
// both short texts, worked out from a fixed buffer at a cost bounded by the
// table's 255 slots.
//
// Requests: "status", "members", "forget ADDRESS" (a line feed at the end is
// taken). Replies begin "ok" or "error MESSAGE" on a line of their own.
//   status:  "NAME VALUE" lines: version, port, start_time (seconds since
//            1970), members, then every counter by its name.
//   members: "member SLOT ADDRESS HEARD_MS_AGO NAME NOTE" a member, in slot
//            order; NAME and NOTE are the raw bytes in hexadecimal, "-" when
//            empty, so that any byte gets to the client as it is.
//   forget:  "forgot ADDRESS NAME": the member's slot is freed and its leave
//            relayed to the members that remain, as its own leave would be.
// Anything else changes nothing and gets an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane {

// The longest request there is, with room to spare; a longer one is refused.
inline constexpr std::size_t kMaxControlRequest = 128;
// Room for the longest reply: every slot in use with the longest name and note.
inline constexpr std::size_t kControlReplyCapacity = std::size_t{96} * 1024;

// Who asked, for the journal line of a forget; -1 when unknown.
struct ControlCaller {
    long long uid = -1;
};

// The moment this run began, for status: taken once at start-up.
void NoteServerStart();

// Answers `request` (its bytes as received; `truncated` when the socket had
// more than fit) into `reply`, of kControlReplyCapacity bytes at least, and
// returns the reply's length.
std::size_t AnswerControlRequest(std::string_view request, bool truncated, const ControlCaller& caller,
                                 char* reply);

}  // namespace tolvane
