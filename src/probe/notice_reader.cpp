/*
 * Splits a datagram's text into a NoticeView and turns that view into one printable line. Values
 * are stored raw, so Describe escapes the ones it quotes.
 */
#include "probe/notice_reader.h"

#include "protocol/notice_headers.h"
#include "protocol/shown_bytes.h"

namespace tolvane::probe {

NoticeView ReadNotice(std::string_view text) {
    NoticeView notice;
    bool first = true;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a further LF, line already holds the whole rest, and emptying text ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // A wrong first line only leaves tagged false; the headers after it are still read, so
        // callers must test tagged.
        if (first) {
            notice.tagged = line == ProtocolTag;
            first = false;
            continue;
        }
        if (line.empty()) {
            break;
        }
        // The first ": " splits the line: "From: a: b" gives "a: b", while "From:a" is skipped.
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string value(line.substr(colon + 2));
        // Unknown names are ignored, and a repeated header overwrites the earlier value.
        if (name == "Command") {
            notice.command = value;
        } else if (name == "To") {
            notice.to = value;
        } else if (name == "From") {
            notice.from = value;
        } else if (name == kFromAddressName) {
            notice.fromAddress = value;
        } else if (name == "Packet-Id") {
            notice.packetId = value;
        } else if (name == "Absence") {
            notice.absence = value;
        }
    }
    return notice;
}

std::string Escape(std::string_view text) { return ShownBytes(text); }

std::string Describe(const NoticeView& notice) {
    std::string what;
    // The text is compared, not the number: "01" shows as "command 01".
    if (notice.command == "1") {
        what = "join";
    } else if (notice.command == "2") {
        what = "leave";
    } else if (notice.command == "4") {
        what = "absence";
    } else {
        what = "command " + Escape(notice.command);
    }
    std::string line = what + " from " + Escape(notice.from) + " at " + Escape(notice.fromAddress) + ", packet " +
                       Escape(notice.packetId);
    if (!notice.absence.empty()) {
        line += ", note: " + Escape(notice.absence);
    }
    return line;
}

}  // namespace tolvane::probe
