#include "log_tool/session_output.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "log_tool/block_output.h"
#include "net/ipv4_address.h"
#include "protocol/shown_bytes.h"

namespace tolvane {
namespace {

const char* EndWord(SessionEnd end) {
    switch (end) {
    case SessionEnd::Left:
        return "left";
    case SessionEnd::Forgotten:
        return "forgotten";
    case SessionEnd::ForgottenUnreachable:
        return "forgotten (unreachable)";
    case SessionEnd::ForgottenSilent:
        return "forgotten (silent)";
    case SessionEnd::Down:
        return "down";
    case SessionEnd::StillOn:
        break;
    }
    return "on";
}

void AppendDuration(std::string& text, std::int64_t nanoseconds) {
    const long long seconds = nanoseconds / 1'000'000'000;
    char shown[48];
    if (seconds >= 86400) {
        (void)std::snprintf(shown, sizeof shown, "%lldd %lld:%02lld:%02lld", seconds / 86400, seconds % 86400 / 3600,
                            seconds % 3600 / 60, seconds % 60);
    } else {
        (void)std::snprintf(shown, sizeof shown, "%lld:%02lld:%02lld", seconds / 3600, seconds % 3600 / 60,
                            seconds % 60);
    }
    text += shown;
}

void Pad(std::string& text, std::size_t from, std::size_t width) {
    if (text.size() - from < width) {
        text.append(width - (text.size() - from), ' ');
    }
}

void AppendJsonTime(std::string& text, bool known, std::int64_t at) {
    if (known) {
        text += '"';
        AppendUtcTime(text, at);
        text += '"';
    } else {
        text += "null";
    }
}

}  // namespace

bool SessionMatches(const BlockFilter& filter, const Session& session) {
    if (filter.hasName && session.Name() != filter.name) {
        return false;
    }
    if (filter.hasAddress && session.address != filter.address) {
        return false;
    }
    // A session matches a span of time it overlaps; one of unknown times
    // cannot be placed in it.
    const bool open = session.end == SessionEnd::StillOn;
    if (filter.hasSince && !open && (!session.toKnown || session.to < filter.since)) {
        return false;
    }
    if (filter.hasUntil && (!session.fromKnown || session.from > filter.until)) {
        return false;
    }
    return true;
}

void AppendSessionLine(std::string& out, const Session& session, bool json) {
    const bool lasted = session.fromKnown && session.toKnown;
    if (json) {
        out += "{\"name\": ";
        AppendJsonString(out, session.Name());
        out += ", \"address\": \"";
        out += FormatAddress(session.address).View();
        out += "\", \"from\": ";
        AppendJsonTime(out, session.fromKnown, session.from);
        out += ", \"to\": ";
        AppendJsonTime(out, session.toKnown && session.end != SessionEnd::StillOn, session.to);
        // A clock stepped back between the two gives no length of time:
        // the step is shown for what it is.
        const bool stepped = lasted && session.to < session.from;
        out += ", \"seconds\": ";
        out += lasted && !stepped ? std::to_string((session.to - session.from) / 1'000'000'000) : "null";
        if (stepped) {
            out += ", \"clock_went_back_seconds\": " + std::to_string((session.from - session.to) / 1'000'000'000);
        }
        out += ", \"end\": \"";
        out += EndWord(session.end);
        out += "\"}\n";
    } else {
        std::size_t column = out.size();
        out += session.nameLength != 0 ? ShownBytes(session.Name()) : "-";
        Pad(out, column, 16);
        out += ' ';
        column = out.size();
        out += FormatAddress(session.address).View();
        Pad(out, column, 15);
        out += "  ";
        column = out.size();
        if (session.fromKnown) {
            AppendLocalTime(out, session.from, false);
        } else {
            out += "before the log";
        }
        Pad(out, column, 19);
        out += " - ";
        column = out.size();
        if (session.end == SessionEnd::StillOn) {
            out += "still on";
        } else if (session.toKnown) {
            AppendLocalTime(out, session.to, false);
        } else {
            out += "?";
        }
        Pad(out, column, 19);
        if (lasted && session.to < session.from) {
            out += "  (the clock went back ";
            AppendDuration(out, session.from - session.to);
            out += ')';
        } else if (lasted) {
            out += "  (";
            AppendDuration(out, session.to - session.from);
            out += ')';
        }
        if (session.end != SessionEnd::StillOn) {
            out += "  ";
            out += EndWord(session.end);
        }
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        out += '\n';
    }
}

}  // namespace tolvane
