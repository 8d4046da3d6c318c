#include <cstdio>
#include <ctime>

#include "control_tool/show_reply.h"
#include "protocol/shown_bytes.h"

namespace tolvane::control {
namespace {

const StatusValue& Field(const StatusReply& status, std::size_t field) { return status.fields[field]; }

std::uint64_t Number(const StatusReply& status, std::size_t field) { return status.fields[field].number; }

// Seconds since 1970 as a UTC date, in the form given.
std::string Date(std::uint64_t seconds, const char* format) {
    const auto at = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[64];
    if (gmtime_r(&at, &utc) == nullptr || std::strftime(text, sizeof text, format, &utc) == 0) {
        return std::to_string(seconds);
    }
    return text;
}

// A length of time for a person: "3 d 4 h 5 min 6 s", its leading zeros left out.
std::string Duration(std::uint64_t seconds) {
    const std::uint64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
    const char* const units[] = {"d", "h", "min", "s"};
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!out.empty() || parts[i] != 0 || i == 3) {
            if (!out.empty()) {
                out += ' ';
            }
            out.append(std::to_string(parts[i])).append(" ").append(units[i]);
        }
    }
    return out;
}

// What this start took over, or why nothing: one line.
std::string StartLine(const StatusReply& status) {
    const std::string& kind = Field(status, Start).text;
    if (kind == "restored") {
        const std::uint64_t members = Number(status, RestoredMembers);
        return "restored " + std::to_string(members) + (members == 1 ? " member" : " members") +
               " and Packet-Id " + std::to_string(Number(status, RestoredPacketId)) + " from the previous run";
    }
    if (kind == "refused") {
        return "an empty table: the kept one was refused (" + ShownBytes(Field(status, StartWhy).text) + ")";
    }
    if (kind == "fresh") {
        return "an empty table: nothing was kept (a first start, or one after a stop, a failed start or a reboot)";
    }
    return "started by hand: nothing is kept from one run to the next";
}

std::string RateLimitText(const StatusReply& status) {
    if (Number(status, RateLimitPerSecond) == 0) {
        return "off";
    }
    return std::to_string(Number(status, RateLimitPerSecond)) + " datagrams a second, a burst of " +
           std::to_string(Number(status, RateLimitBurst));
}

}  // namespace

std::string StatusText(const StatusReply& status) {
    const std::uint64_t startTime = Number(status, StartTime);
    std::string out = "Tolvane presence server " + Field(status, PackageVersion).text + " (protocol " +
                      Field(status, ProtocolVersion).text + "), UDP port " + std::to_string(Number(status, Port)) +
                      "\n";
    out += "up since " + Date(startTime, "%Y-%m-%d %H:%M:%S UTC") + " (" + std::to_string(startTime) + "), for " +
           Duration(Number(status, UpSeconds)) + "\n";
    out += "this start: " + StartLine(status) + "\n";
    out += "members now: " + std::to_string(Number(status, Members));
    if (const std::uint64_t unreachable = Number(status, MembersUnreachable); unreachable != 0) {
        out += ", of them unreachable: " + std::to_string(unreachable) + " (see tolvane-control members)";
    }
    out += "\n";
    out += "counted since this start (the counters begin at 0 at each start; members carry over):\n";
    for (std::size_t field = FirstCounter; field < FirstCounter + kCounterCount; ++field) {
        char line[96];
        (void)std::snprintf(line, sizeof line, "  %-24s %llu\n", std::string(StatusFieldName(field)).c_str(),
                            static_cast<unsigned long long>(Number(status, field)));
        out += line;
    }
    out += "rate limit per source: " + RateLimitText(status) + "\n";
    return out;
}

std::string StatusJson(const StatusReply& status) {
    const auto number = [&](std::size_t field) { return std::to_string(Number(status, field)); };
    const bool restored = Field(status, Start).text == "restored";
    const bool refused = Field(status, Start).text == "refused";
    std::string out = "{\"package_version\": " + JsonString(Field(status, PackageVersion).text) +
                      ", \"protocol_version\": " + JsonString(Field(status, ProtocolVersion).text) +
                      ", \"port\": " + number(Port) + ", \"start_time\": " + number(StartTime) +
                      ", \"start_time_utc\": " + JsonString(Date(Number(status, StartTime), "%Y-%m-%dT%H:%M:%SZ")) +
                      ", \"up_seconds\": " + number(UpSeconds);
    out += ", \"this_start\": {\"kind\": " + JsonString(Field(status, Start).text) +
           ", \"restored_members\": " + (restored ? number(RestoredMembers) : "0") +
           ", \"restored_packet_id\": " + (restored ? number(RestoredPacketId) : "null") +
           ", \"why\": " + (refused ? JsonString(Field(status, StartWhy).text) : "null") + "}";
    out += ", \"members\": " + number(Members) + ", \"members_unreachable\": " + number(MembersUnreachable) +
           ", \"counted_since_start\": {";
    for (std::size_t field = FirstCounter; field < FirstCounter + kCounterCount; ++field) {
        out += (field == FirstCounter ? "\"" : ", \"") + std::string(StatusFieldName(field)) + "\": " + number(field);
    }
    out += "}, \"rate_limit\": ";
    out += Number(status, RateLimitPerSecond) == 0
               ? std::string("null")
               : "{\"per_second\": " + number(RateLimitPerSecond) + ", \"burst\": " + number(RateLimitBurst) + "}";
    return out + "}\n";
}

}  // namespace tolvane::control
