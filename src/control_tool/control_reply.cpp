#include "control_tool/control_reply.h"

#include <algorithm>
#include <limits>

#include "net/allow_list.h"
#include "net/ipv4_address.h"
#include "protocol/hex_digits.h"
#include "protocol/notice_headers.h"
#include "relay/client_table.h"

namespace tolvane::control {
namespace {

enum class ValueKind { Number, Version, Hex, StartKind };

struct FieldRule {
    std::string_view name;
    ValueKind kind;
    std::uint64_t max;  // the largest number, or the most bytes
    // A field that a server of an earlier release does not give (one still
    // running while its package is upgraded): absent, it reads as 0.
    bool optional = false;
};

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
// Seconds since 1970 or of a run, and milliseconds ago: far beyond any clock.
constexpr std::uint64_t kMaxTime = std::uint64_t{1} << 53;

constexpr std::array<FieldRule, kStatusFieldCount> kStatusFields = {{
    {"protocol_version", ValueKind::Version, 32},
    {"package_version", ValueKind::Version, 64},
    {"port", ValueKind::Number, 65535},
    {"start_time", ValueKind::Number, kMaxTime},
    {"up_seconds", ValueKind::Number, kMaxTime},
    {"start", ValueKind::StartKind, 0},
    {"restored_members", ValueKind::Number, kClientSlots},
    {"restored_packet_id", ValueKind::Number, 65535},
    {"start_why", ValueKind::Hex, 159},
    {"members", ValueKind::Number, kClientSlots},
    {"members_unreachable", ValueKind::Number, kClientSlots, true},
    {"datagrams_received", ValueKind::Number, kMaxCount},
    {"invalid_datagrams", ValueKind::Number, kMaxCount},
    {"announcements_join", ValueKind::Number, kMaxCount},
    {"announcements_leave", ValueKind::Number, kMaxCount},
    {"announcements_absence", ValueKind::Number, kMaxCount},
    {"rejected_capacity", ValueKind::Number, kMaxCount},
    {"rejected_not_member", ValueKind::Number, kMaxCount},
    {"rejected_server_notice", ValueKind::Number, kMaxCount},
    {"rejected_no_command", ValueKind::Number, kMaxCount},
    {"notices_sent", ValueKind::Number, kMaxCount},
    {"send_errors", ValueKind::Number, kMaxCount},
    {"receive_drops", ValueKind::Number, kMaxCount},
    {"control_replies_dropped", ValueKind::Number, kMaxCount},
    {"announcements_limited", ValueKind::Number, kMaxCount, true},
    {"datagrams_not_allowed", ValueKind::Number, kMaxCount, true},
    {"bounces", ValueKind::Number, kMaxCount, true},
    {"sends_retried", ValueKind::Number, kMaxCount, true},
    {"notices_passed_over", ValueKind::Number, kMaxCount, true},
    {"forgotten_unreachable", ValueKind::Number, kMaxCount, true},
    {"forgotten_silent", ValueKind::Number, kMaxCount, true},
    {"rate_limit_per_second", ValueKind::Number, 100000, true},
    {"rate_limit_burst", ValueKind::Number, 100000, true},
}};

// The longest name or note a slot keeps.
constexpr std::uint64_t kMaxText = kMaxValueLength;

// Decimal digits with no sign and no leading zero, at most `max`.
bool ReadNumber(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text.size() > 19 || (text[0] == '0' && text.size() > 1)) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits fit in 64 bits
    }
    return value <= max;
}

bool ReadVersion(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > max) {
        return false;
    }
    return std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
               c == '~' || c == ':' || c == '-';
    });
}

// Lowercase hexadecimal of at most `max` bytes, or "-" for none.
bool ReadHex(std::string_view text, std::uint64_t max, std::string& bytes) {
    bytes.clear();
    if (text == "-") {
        return true;
    }
    if (text.empty() || text.size() / 2 > max) {
        return false;
    }
    return AppendHexBytes(text, HexLetters::Lowercase, bytes);
}

std::vector<std::string_view> Split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t end = text.find(at);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(end + 1);
    }
}

Reply Unreadable(std::size_t line, const std::string& why) {
    Reply reply;
    reply.kind = ReplyKind::Unreadable;
    reply.message = line == 0 ? why : "line " + std::to_string(line + 1) + ": " + why;
    return reply;
}

Reply ReadStatus(const std::vector<std::string_view>& lines) {
    Reply reply;
    std::array<bool, kStatusFieldCount> seen{};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string_view> words = Split(lines[i], ' ');
        if (words.size() != 2) {
            return Unreadable(i, "not a name and one value");
        }
        std::size_t field = 0;
        while (field < kStatusFields.size() && kStatusFields[field].name != words[0]) {
            ++field;
        }
        if (field == kStatusFields.size()) {
            return Unreadable(i, "a field status does not have");
        }
        if (seen[field]) {
            return Unreadable(i, "a field given twice");
        }
        seen[field] = true;
        const FieldRule& rule = kStatusFields[field];
        StatusValue& value = reply.status.fields[field];
        bool good = false;
        switch (rule.kind) {
        case ValueKind::Number:
            good = ReadNumber(words[1], rule.max, value.number);
            break;
        case ValueKind::Version:
            good = ReadVersion(words[1], rule.max);
            value.text = words[1];
            break;
        case ValueKind::Hex:
            good = ReadHex(words[1], rule.max, value.text);
            break;
        case ValueKind::StartKind:
            good = words[1] == "fresh" || words[1] == "restored" || words[1] == "refused" || words[1] == "by_hand";
            value.text = words[1];
            break;
        }
        if (!good) {
            return Unreadable(i, std::string("not a value ") + std::string(rule.name) + " can have");
        }
    }
    for (std::size_t field = 0; field < seen.size(); ++field) {
        if (!seen[field] && !kStatusFields[field].optional) {
            return Unreadable(0, std::string("no ") + std::string(kStatusFields[field].name) + " in the answer");
        }
    }
    reply.kind = ReplyKind::Ok;
    return reply;
}

Reply ReadMembers(const std::vector<std::string_view>& lines) {
    Reply reply;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string_view> words = Split(lines[i], ' ');
        MemberRecord member;
        // Six words from a server of an earlier release, which keeps no
        // rate limit and no marks.
        if ((words.size() != 6 && words.size() != 12) || words[0] != "member") {
            return Unreadable(i, "not a member's line");
        }
        if (!ReadNumber(words[1], 254, member.slot) ||
            (!reply.members.empty() && member.slot <= reply.members.back().slot)) {
            return Unreadable(i, "not a slot, in order");
        }
        Ipv4Address address = 0;
        if (ReadDottedAddress(words[2], address) != 0) {
            return Unreadable(i, "not an address");
        }
        member.address = words[2];
        if (!ReadNumber(words[3], kMaxTime, member.heardMsAgo)) {
            return Unreadable(i, "not a time");
        }
        if (!ReadHex(words[4], kMaxText, member.name) || !ReadHex(words[5], kMaxText, member.note)) {
            return Unreadable(i, "not a name and a note in hexadecimal");
        }
        if (words.size() == 12) {
            member.wasLimited = words[7] != "-";
            if (!ReadNumber(words[6], kMaxCount, member.limited) ||
                (member.wasLimited && !ReadNumber(words[7], kMaxTime, member.limitedMsAgo)) ||
                member.wasLimited != (member.limited != 0)) {
                return Unreadable(i, "not a count held back and a time");
            }
        }
        std::uint64_t passedOver = 0;
        if (words.size() == 12 && (!ReadNumber(words[8], std::numeric_limits<std::uint32_t>::max(), member.bounces) ||
            !ReadNumber(words[9], kMaxTime, member.firstBounceMsAgo) ||
            !ReadNumber(words[10], kMaxTime, member.lastBounceMsAgo) || !ReadNumber(words[11], 1, passedOver) ||
            member.lastBounceMsAgo > member.firstBounceMsAgo ||
            (member.bounces == 0 && (member.firstBounceMsAgo != 0 || passedOver != 0)))) {
            return Unreadable(i, "not a count of bounces, their times and a mark");
        }
        member.passedOver = passedOver == 1;
        reply.members.push_back(std::move(member));
    }
    reply.kind = ReplyKind::Ok;
    return reply;
}

Reply ReadForgot(std::string_view address, const std::vector<std::string_view>& lines) {
    if (lines.size() != 2) {
        return Unreadable(0, "not one line after ok");
    }
    const std::vector<std::string_view> words = Split(lines[1], ' ');
    Reply reply;
    if (words.size() != 3 || words[0] != "forgot" || words[1] != address ||
        !ReadHex(words[2], kMaxText, reply.forgotName)) {
        return Unreadable(1, "not the forget of " + std::string(address));
    }
    reply.kind = ReplyKind::Ok;
    return reply;
}

// "rate_limit off" or "rate_limit N/s,B", N and B from 1 to 100000.
Reply ReadRateLimitReply(const std::vector<std::string_view>& lines) {
    if (lines.size() != 2) {
        return Unreadable(0, "not one line after ok");
    }
    const std::vector<std::string_view> words = Split(lines[1], ' ');
    bool good = words.size() == 2 && words[0] == "rate_limit";
    if (good && words[1] != "off") {
        const std::string_view limit = words[1];
        const std::size_t slash = limit.find("/s,");
        std::uint64_t rate = 0;
        std::uint64_t burst = 0;
        good = slash != std::string_view::npos && ReadNumber(limit.substr(0, slash), 100000, rate) && rate >= 1 &&
               ReadNumber(limit.substr(slash + 3), 100000, burst) && burst >= 1;
    }
    if (!good) {
        return Unreadable(1, "not the rate limit in force");
    }
    Reply reply;
    reply.rateLimit = words[1];
    reply.kind = ReplyKind::Ok;
    return reply;
}

// "networks COUNT", then a "forgot ADDRESS NAME" for each member outside
// the new list, in slot order.
Reply ReadAllowed(const std::vector<std::string_view>& lines) {
    Reply reply;
    const std::vector<std::string_view> first = lines.size() >= 2 ? Split(lines[1], ' ') : std::vector<std::string_view>{};
    if (first.size() != 2 || first[0] != "networks" || !ReadNumber(first[1], kMaxAllowNetworks, reply.networks)) {
        return Unreadable(1, "not the count of networks");
    }
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::vector<std::string_view> words = Split(lines[i], ' ');
        MemberRecord member;
        Ipv4Address address = 0;
        if (words.size() != 3 || words[0] != "forgot" || ReadDottedAddress(words[1], address) != 0 ||
            !ReadHex(words[2], kMaxText, member.name)) {
            return Unreadable(i, "not the forget of a member");
        }
        member.address = words[1];
        reply.members.push_back(std::move(member));
    }
    reply.kind = ReplyKind::Ok;
    return reply;
}

}  // namespace

std::string_view StatusFieldName(std::size_t field) { return kStatusFields[field].name; }

Reply ReadReply(std::string_view request, std::string_view bytes) {
    if (bytes.empty()) {
        return Unreadable(0, "an empty answer");
    }
    if (bytes.back() != '\n') {
        return Unreadable(0, "an answer that does not end with a line feed");
    }
    bytes.remove_suffix(1);
    const std::vector<std::string_view> lines = Split(bytes, '\n');
    if (lines[0].rfind("error ", 0) == 0 && lines[0].size() > 6) {
        if (lines.size() != 1) {
            return Unreadable(1, "more after an error");
        }
        Reply reply;
        reply.kind = ReplyKind::Error;
        reply.message = lines[0].substr(6);
        return reply;
    }
    if (lines[0] != "ok") {
        return Unreadable(0, "an answer that begins with neither ok nor error");
    }
    if (request == "status") {
        return ReadStatus(lines);
    }
    if (request == "members") {
        return ReadMembers(lines);
    }
    if (request.rfind("rate-limit ", 0) == 0) {
        return ReadRateLimitReply(lines);
    }
    if (request.rfind("allow ", 0) == 0) {
        return ReadAllowed(lines);
    }
    return ReadForgot(request.substr(request.find(' ') + 1), lines);
}

}  // namespace tolvane::control
