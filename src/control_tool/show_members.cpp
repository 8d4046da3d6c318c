#include <cstdio>
#include <ctime>

#include "control_tool/show_reply.h"
#include "protocol/shown_bytes.h"

namespace tolvane::control {
namespace {

// Milliseconds as seconds with three decimals, exactly.
std::string Seconds(std::uint64_t milliseconds) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(milliseconds / 1000),
                        static_cast<unsigned long long>(milliseconds % 1000));
    return text;
}

// The time of day, UTC, `ago` milliseconds before now.
std::string TimeAgo(std::uint64_t ago) {
    const std::time_t now = std::time(nullptr);
    const auto back = static_cast<std::time_t>(ago / 1000);
    const std::time_t at = now > back ? now - back : 0;
    std::tm utc{};
    char text[32];
    if (gmtime_r(&at, &utc) == nullptr || std::strftime(text, sizeof text, "%H:%M:%S UTC", &utc) == 0) {
        return "?";
    }
    return text;
}

// "unreachable: ..." for a member whose notices do not arrive, else empty.
std::string UnreachableText(const MemberRecord& m) {
    if (m.bounces == 0) {
        return {};
    }
    std::string out = "  unreachable: " + std::to_string(m.bounces) + (m.bounces == 1 ? " notice" : " notices") +
                      " bounced since " + TimeAgo(m.firstBounceMsAgo);
    if (m.passedOver) {
        out += ", passed over: its host does not answer";
    }
    return out;
}

}  // namespace

std::string MembersText(const std::vector<MemberRecord>& members) {
    char line[512];
    (void)std::snprintf(line, sizeof line, "%-4s  %-15s  %-20s  %-20s  %-11s  %s\n", "SLOT", "ADDRESS", "NAME",
                        "NOTE", "LAST HEARD", "LIMITED");
    std::string out = line;
    for (const MemberRecord& m : members) {
        // Every field checked: a slot, an address, and bytes shown escaped.
        out += std::to_string(m.slot);
        out.append(m.slot < 10 ? 5 : m.slot < 100 ? 4 : 3, ' ');
        out += m.address;
        out.append(m.address.size() < 17 ? 17 - m.address.size() : 1, ' ');
        for (const std::string* text : {&m.name, &m.note}) {
            const std::string shown = ShownBytes(*text);
            out += shown;
            out.append(shown.size() < 22 ? 22 - shown.size() : 2, ' ');
        }
        const std::string heard = std::to_string(m.heardMsAgo / 1000) + " s ago";
        out += heard;
        out.append(heard.size() < 13 ? 13 - heard.size() : 2, ' ');
        out += m.wasLimited ? std::to_string(m.limited) + ", the last " + std::to_string(m.limitedMsAgo / 1000) +
                                  " s ago"
                            : "0";
        out += UnreachableText(m) + "\n";
    }
    return out;
}

std::string MembersJson(const std::vector<MemberRecord>& members) {
    std::string out = "{\"members\": [";
    for (std::size_t i = 0; i < members.size(); ++i) {
        const MemberRecord& m = members[i];
        out += i == 0 ? "" : ", ";
        out += "{\"slot\": " + std::to_string(m.slot) + ", \"address\": " + JsonString(m.address) +
               ", \"name\": " + JsonString(m.name) + ", \"note\": " + JsonString(m.note) +
               ", \"heard_seconds_ago\": " + Seconds(m.heardMsAgo) + ", \"limited\": " + std::to_string(m.limited) +
               ", \"limited_seconds_ago\": " + (m.wasLimited ? Seconds(m.limitedMsAgo) : std::string("null")) +
               ", \"unreachable\": ";
        if (m.bounces == 0) {
            out += "null}";
        } else {
            out += "{\"bounces\": " + std::to_string(m.bounces) +
                   ", \"first_bounce_seconds_ago\": " + Seconds(m.firstBounceMsAgo) +
                   ", \"last_bounce_seconds_ago\": " + Seconds(m.lastBounceMsAgo) +
                   ", \"passed_over\": " + (m.passedOver ? "true" : "false") + "}}";
        }
    }
    return out + "]}\n";
}

}  // namespace tolvane::control
