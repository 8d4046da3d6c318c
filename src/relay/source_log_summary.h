// The log of datagrams that are not carried out one by one (those over a
// source's rate limit): the first from a source is logged in full, and after
// it one line per source at most once a second says how many more there
// were and what the last one's command was. So a flood costs the log a line
// a second, and cannot push the history out of it.
//
// A fixed table per kind of line, keyed by source address. When more sources
// have something to say than it holds, the one written longest ago makes
// room, its count written out first: nothing counted is lost.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "net/ipv4_address.h"

namespace tolvane {

inline constexpr int kSummarySources = 256;
inline constexpr std::int64_t kSummaryPeriodMs = 1000;

// What a datagram said, as far as the line tells it.
struct QuietCommand {
    bool tagged = false;      // it opens with the protocol's tag
    bool hasCommand = false;  // a Command value could be read
    std::int32_t command = 0;
};

struct QuietSource {
    Ipv4Address address = 0;
    bool inUse = false;
    std::int64_t writtenAt = 0;  // its last line, or the datagram in full
    std::uint64_t pending = 0;   // counted since
    QuietCommand last;
};

struct QuietSummaryTable {
    // The line: HEADING ADDRESS ": " N " more " COUNTED ", the last ..."
    // The heading begins with "** ", as the server's lines of its own do.
    std::string_view heading;  // "** limited from "
    std::string_view counted;  // "not relayed and not logged"
    std::array<QuietSource, kSummarySources> sources{};
    int lastHit = 0;
    std::int64_t earliestDue = -1;  // -1: nothing pending
};

enum class QuietLog {
    InFull,   // the first for a while from this source: the caller logs it whole
    Counted,  // counted, and summed up later
};

// Counts a datagram from `source` that is not carried out.
QuietLog NoteQuietDatagram(QuietSummaryTable& table, Ipv4Address source, const QuietCommand& command,
                           std::int64_t now);

// Writes each line that is due (a second after its source's last): called
// once per datagram received, and costs nothing while none is due.
void WriteDueSummaries(QuietSummaryTable& table, std::int64_t now);

// Writes every line pending, due or not.
void WriteAllSummaries(QuietSummaryTable& table);

}  // namespace tolvane
