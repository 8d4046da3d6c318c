#include "control_tool/show_reply.h"

namespace tolvane::control {
namespace {

void Metric(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// One series of one sample each: name, type, help, and the status field it shows.
struct Single {
    const char* name;
    const char* type;
    const char* help;
    std::size_t field;
};

constexpr Single kSingle[] = {
    {"tolvane_members", "gauge", "Clients in the table.", Members},
    {"tolvane_datagrams_received_total", "counter", "Datagrams received.", FirstCounter + 0},
    {"tolvane_invalid_datagrams_total", "counter", "Datagrams without the protocol's tag.", FirstCounter + 1},
    {"tolvane_notices_sent_total", "counter", "Notices sent.", FirstCounter + 9},
    {"tolvane_send_errors_total", "counter", "Notices that could not be sent.", FirstCounter + 10},
    {"tolvane_receive_drops_total", "counter", "Datagrams the kernel dropped for a full receive queue.",
     FirstCounter + 11},
    {"tolvane_control_replies_dropped_total", "counter", "Control replies that could not go out at once.",
     FirstCounter + 12},
    {"tolvane_announcements_limited_total", "counter",
     "Datagrams over their source's rate limit, neither carried out nor relayed.", FirstCounter + 13},
    {"tolvane_datagrams_not_allowed_total", "counter", "Datagrams refused: their source is outside the allow-list.",
     FirstCounter + 14},
    {"tolvane_members_unreachable", "gauge",
     "Members whose notices bounced since they were last heard from, or that the relay passes over.",
     MembersUnreachable},
    {"tolvane_bounces_total", "counter",
     "Notices that came back undelivered (ICMP destination unreachable).", FirstCounter + 15},
    {"tolvane_sends_retried_total", "counter", "Sends tried again after a bounce failed them.", FirstCounter + 16},
    {"tolvane_notices_passed_over_total", "counter",
     "Notices not sent to members whose host does not answer address resolution.", FirstCounter + 17},
    {"tolvane_rate_limit_per_second", "gauge", "The rate limit per source in force, datagrams a second; 0 when off.",
     RateLimitPerSecond},
    {"tolvane_start_time_seconds", "gauge", "When this run of the server began, in seconds since 1970.", StartTime},
};

// A series with one label, its values and the status fields they show.
struct Labelled {
    const char* name;
    const char* help;
    const char* label;
    std::size_t first;  // the first of the fields, in the order of `values`
    const char* values[4];
};

constexpr Labelled kLabelled[] = {
    {"tolvane_announcements_total", "Announcements carried out, by command.", "command", FirstCounter + 2,
     {"join", "leave", "absence", nullptr}},
    {"tolvane_rejected_total", "Announcements refused, by reason.", "reason", FirstCounter + 5,
     {"capacity", "not_member", "server_notice", "no_command"}},
    {"tolvane_forgotten_total", "Members forgotten by TOLVANE_FORGET_UNREACHABLE or TOLVANE_FORGET_SILENT, by reason.",
     "reason", FirstCounter + 18, {"unreachable", "silent", nullptr, nullptr}},
};

}  // namespace

std::string MetricsText(const StatusReply* status) {
    std::string out;
    Metric(out, "tolvane_up", "gauge", "1 when the server answered tolvane-control, 0 when it did not.");
    out += status == nullptr ? "tolvane_up 0\n" : "tolvane_up 1\n";
    if (status == nullptr) {
        return out;
    }
    // Each value was read as a number of digits alone, so it is one here.
    const auto number = [&](std::size_t field) { return std::to_string(status->fields[field].number); };
    for (const Single& series : kSingle) {
        Metric(out, series.name, series.type, series.help);
        out += std::string(series.name) + " " + number(series.field) + "\n";
    }
    for (const Labelled& series : kLabelled) {
        Metric(out, series.name, "counter", series.help);
        for (std::size_t i = 0; i < 4 && series.values[i] != nullptr; ++i) {
            out += std::string(series.name) + "{" + series.label + "=\"" + series.values[i] + "\"} " +
                   number(series.first + i) + "\n";
        }
    }
    // Versions were read as letters, digits and . + ~ : - alone: nothing in
    // them needs escaping in a label.
    Metric(out, "tolvane_build_info", "gauge", "The server's package version, and its protocol's.");
    out += "tolvane_build_info{version=\"" + status->fields[PackageVersion].text + "\",protocol_version=\"" +
           status->fields[ProtocolVersion].text + "\"} 1\n";
    return out;
}

}  // namespace tolvane::control
