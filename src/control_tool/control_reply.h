// The server's reply, read and checked whole before anything of it is shown:
// every field of the kind that control/control_request.h gives it, in range,
// or the reply is refused with the line and the reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::control {

// How a reply came out.
enum class ReplyKind {
    Ok,          // the fields follow, checked
    Error,       // the server refused: `message`
    Unreadable,  // not a reply of ours: `message` says where and why
};

// What status gives, in the order it gives it. Counters come last.
enum StatusField : std::size_t {
    ProtocolVersion,
    PackageVersion,
    Port,
    StartTime,
    UpSeconds,
    Start,
    RestoredMembers,
    RestoredPacketId,
    StartWhy,
    Members,
    MembersUnreachable,
    FirstCounter,
};
inline constexpr std::size_t kCounterCount = 20;
// After the counters: the rate limit in force (0 and 0 when off).
inline constexpr std::size_t RateLimitPerSecond = FirstCounter + kCounterCount;
inline constexpr std::size_t RateLimitBurst = RateLimitPerSecond + 1;
inline constexpr std::size_t kStatusFieldCount = RateLimitBurst + 1;

// A field's name in the reply, and its value: `number` for a number, `text`
// for a version or a start, the bytes for hexadecimal.
struct StatusValue {
    std::string text;
    std::uint64_t number = 0;
};

std::string_view StatusFieldName(std::size_t field);

struct StatusReply {
    std::array<StatusValue, kStatusFieldCount> fields;
};

struct MemberRecord {
    std::uint64_t slot = 0;
    std::string address;
    std::uint64_t heardMsAgo = 0;
    std::string name;  // raw bytes
    std::string note;  // raw bytes
    std::uint64_t limited = 0;  // datagrams held back by its rate limit
    bool wasLimited = false;    // and then how long ago the last was:
    std::uint64_t limitedMsAgo = 0;
    // Notices undelivered since it was last heard from, when the first and
    // the last were (0 when none), and whether the relay passes it over.
    std::uint64_t bounces = 0;
    std::uint64_t firstBounceMsAgo = 0;
    std::uint64_t lastBounceMsAgo = 0;
    bool passedOver = false;
};

struct Reply {
    ReplyKind kind = ReplyKind::Unreadable;
    std::string message;  // raw bytes: the server's error, or why it is unreadable
    StatusReply status;
    std::vector<MemberRecord> members;
    std::string forgotName;  // raw bytes
    std::string rateLimit;   // checked: off or N/s,B
    // An allow's: how many networks (0 for everyone); `members` holds the
    // forgotten, by address and name.
    std::uint64_t networks = 0;
};

// Reads `bytes`, the answer to `request` ("status", "members", "forget
// ADDRESS" or "allow NETWORKS" as sent, without its line feed).
Reply ReadReply(std::string_view request, std::string_view bytes);

}  // namespace tolvane::control
