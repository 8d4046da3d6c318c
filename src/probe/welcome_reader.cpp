#include "probe/welcome_reader.h"

namespace tolvane::probe {
namespace {

// A Packet-Id as the server writes it: 1 to 5 decimal digits, at most 65535.
bool ReadPacketId(const std::string& text, std::uint16_t& id) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    id = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

void ExpectWelcome(WelcomeReader& reader, const NoticeView& answer, std::chrono::steady_clock::time_point now) {
    reader = WelcomeReader{};
    reader.open = ReadPacketId(answer.packetId, reader.lastId);
    reader.us = answer.to;
    reader.until = now + kWelcomeWindow;
}

bool NamedInWelcome(WelcomeReader& reader, const NoticeView& notice, std::chrono::steady_clock::time_point now) {
    std::uint16_t id = 0;
    const bool follows = reader.open && now <= reader.until && notice.tagged && notice.command == "1" &&
                         notice.to == reader.us && !notice.fromAddress.empty() && notice.fromAddress != reader.us &&
                         ReadPacketId(notice.packetId, id);
    // After the answer come the other members' notices of our join (at most
    // 254), then the welcome, whose notices follow one another.
    const auto gap = static_cast<std::uint16_t>(id - reader.lastId);
    if (!follows || (reader.named ? gap != 1 : gap == 0 || gap > 255)) {
        reader.open = false;
        return false;
    }
    reader.named = true;
    reader.lastId = id;
    ++reader.count;
    return true;
}

std::string DescribeWelcomed(const NoticeView& notice) {
    std::string line = "already on: " + Escape(notice.from) + " at " + Escape(notice.fromAddress) + ", packet " +
                       Escape(notice.packetId);
    if (!notice.absence.empty()) {
        line += ", note: " + Escape(notice.absence);
    }
    return line;
}

}  // namespace tolvane::probe
