#include "log_tool/block_output.h"

#include <cstdio>
#include <ctime>

#include "log_tool/block_filter.h"
#include "protocol/shown_bytes.h"
#include "relay/forget_members.h"
#include "service/start_line.h"

namespace tolvane {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

const char* SaysWord(Says says) {
    switch (says) {
    case Says::Join:
        return "join";
    case Says::Leave:
        return "leave";
    case Says::Absence:
        return "absence";
    case Says::OtherCommand:
        return "other-command";
    case Says::NoCommand:
        return "no-command";
    case Says::Notice:
        return "notice";
    case Says::Invalid:
        return "invalid";
    case Says::Line:
        break;
    }
    return "line";
}

const char* KindWord(BlockKind kind) {
    switch (kind) {
    case BlockKind::Received:
        return "received";
    case BlockKind::Sent:
        return "sent";
    case BlockKind::Error:
        return "error";
    case BlockKind::Banner:
        return "start";
    case BlockKind::StartLine:
        break;
    case BlockKind::Limited:
        return "limited";
    case BlockKind::LimitedCount:
        return "limited-count";
    case BlockKind::Forget:
        return "forget";
    }
    return "service-start";
}

// "join alice, note: lunch" and the rest of what a datagram says.
void AppendSummary(std::string& out, const LogBlock& block, const BlockMeaning& m) {
    const bool sent = block.kind == BlockKind::Sent;
    if (m.welcome) {
        out += "welcome: ";
        out += ShownBytes(m.name);
        out += " from ";
        out += ShownBytes(m.fromAddress);
        out += " is on, packet ";
        out += ShownBytes(m.packetId);
        if (!m.note.empty()) {
            out += ", note: ";
            out += ShownBytes(m.note);
        }
        return;
    }
    switch (m.says) {
    case Says::Join:
    case Says::Leave:
    case Says::Absence:
        out += SaysWord(m.says);
        if (!m.name.empty()) {
            out += ' ';
            out += ShownBytes(m.name);
        }
        if (sent && !m.fromAddress.empty()) {
            out += " from ";
            out += ShownBytes(m.fromAddress);
        }
        if (sent && !m.packetId.empty()) {
            out += ", packet ";
            out += ShownBytes(m.packetId);
        }
        if (!m.note.empty()) {
            out += ", note: ";
            out += ShownBytes(m.note);
        } else if (m.says == Says::Absence) {
            out += ", note cleared";
        }
        return;
    case Says::OtherCommand:
        out += "command ";
        out += std::to_string(m.command);
        out += ", which the server ignores";
        return;
    case Says::NoCommand:
        out += "no command, ignored";
        return;
    case Says::Notice:
        out += "a server's notice, ignored: command ";
        out += ShownBytes(m.parsed.values.Get(HeaderIndex::Command));
        out += " about ";
        out += ShownBytes(m.fromAddress);
        return;
    case Says::Invalid:
    case Says::Line:
        break;
    }
    out += "invalid: \"";
    constexpr std::size_t kShown = 40;
    const std::string_view text = block.Text();
    out += ShownBytes(text.substr(0, kShown));
    out += text.size() > kShown ? "\"..." : "\"";
}

}  // namespace

void AppendLocalTime(std::string& out, std::int64_t nanoseconds, bool millis) {
    // Many blocks share a second: the calendar is worked out once for each.
    static std::time_t shownSecond = -1;
    static char shown[32];
    const auto seconds = static_cast<std::time_t>(nanoseconds / kSecond);
    if (seconds != shownSecond) {
        std::tm tm{};
        if (localtime_r(&seconds, &tm) == nullptr || std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
            shown[0] = '\0';
        }
        shownSecond = seconds;
    }
    out += shown;
    if (millis) {
        char fraction[8];
        (void)std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(nanoseconds % kSecond / 1'000'000));
        out += fraction;
    }
}

void AppendUtcTime(std::string& out, std::int64_t nanoseconds) {
    const auto seconds = static_cast<std::time_t>(nanoseconds / kSecond);
    std::tm tm{};
    char shown[48];
    if (gmtime_r(&seconds, &tm) == nullptr || std::strftime(shown, sizeof shown, "%Y-%m-%dT%H:%M:%S", &tm) == 0) {
        shown[0] = '\0';
    }
    out += shown;
    char fraction[16];
    (void)std::snprintf(fraction, sizeof fraction, ".%09lldZ", static_cast<long long>(nanoseconds % kSecond));
    out += fraction;
}

void AppendBlockLine(std::string& out, const LogBlock& block, BlockMeaning& meaning, bool parsed, bool json) {
    if (!parsed) {
        ReadMeaning(block, meaning);
    }
    std::int64_t at = 0;
    const bool timed = BlockTime(block, at) == 0;
    const bool datagram =
        block.kind == BlockKind::Received || block.kind == BlockKind::Sent || block.kind == BlockKind::Limited;
    if (json) {
        out += "{\"time\": ";
        if (timed) {
            out += '"';
            AppendUtcTime(out, at);
            out += '"';
        } else {
            out += "null";
        }
        out += ", \"kind\": \"";
        out += KindWord(block.kind);
        out += '"';
        if (block.kind == BlockKind::LimitedCount) {
            out += ", \"address\": \"";
            out += FormatAddress(block.address).View();
            out += '"';
        }
        if (datagram) {
            out += ", \"address\": \"";
            out += FormatAddress(block.address).View();
            out += "\", \"says\": \"";
            out += meaning.welcome ? "welcome" : SaysWord(meaning.says);
            out += '"';
            if (meaning.says != Says::Invalid && meaning.says != Says::NoCommand) {
                out += ", \"command\": " + std::to_string(meaning.command);
            }
            const std::pair<const char*, std::string_view> fields[] = {{"name", meaning.name},
                                                                       {"note", meaning.note},
                                                                       {"to", meaning.to},
                                                                       {"from_address", meaning.fromAddress},
                                                                       {"packet_id", meaning.packetId}};
            for (const auto& [key, value] : fields) {
                if (!value.empty()) {
                    out += ", \"";
                    out += key;
                    out += "\": ";
                    AppendJsonString(out, value);
                }
            }
        }
        out += ", \"text\": ";
        AppendJsonString(out, block.Text());
        out += block.torn ? ", \"torn\": true}\n" : "}\n";
        return;
    }
    if (timed) {
        AppendLocalTime(out, at, true);
        out += "  ";
    }
    switch (block.kind) {
    case BlockKind::Received:
        out += "received from ";
        out += FormatAddress(block.address).View();
        out += ": ";
        AppendSummary(out, block, meaning);
        break;
    case BlockKind::Sent:
        out += "sent to ";
        out += FormatAddress(block.address).View();
        out += ": ";
        AppendSummary(out, block, meaning);
        break;
    case BlockKind::Error:
        out += "error: ";
        out += ShownBytes(block.Text());
        break;
    case BlockKind::Banner:
        out += "start: ";
        out += ShownBytes(block.Text());
        break;
    case BlockKind::StartLine:
        out += "service start: ";
        out += ShownBytes(block.Text().substr(std::min(block.Text().size(), kStartLinePrefix.size())));
        break;
    case BlockKind::Limited:
        out += "limited from ";
        out += FormatAddress(block.address).View();
        out += ", not relayed: ";
        AppendSummary(out, block, meaning);
        break;
    case BlockKind::LimitedCount: {
        // "** limited from ADDRESS: " and what the server counted.
        const std::string_view text = block.Text();
        const std::size_t colon = text.find(": ");
        out += "limited from ";
        out += FormatAddress(block.address).View();
        out += ": ";
        out += ShownBytes(text.substr(colon == std::string_view::npos ? text.size() : colon + 2));
        break;
    }
    case BlockKind::Forget:
        out += "forgotten: ";
        out += ShownBytes(block.Text().substr(std::min(block.Text().size(), kForgottenLinePrefix.size())));
        break;
    }
    out += block.torn ? " (torn: the log ends within this block)\n" : "\n";
}

}  // namespace tolvane
