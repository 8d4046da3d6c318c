#include "relay/source_log_summary.h"

#include <array>

#include "log/log.h"
#include "protocol/text_writer.h"

namespace tolvane {
namespace {

void WriteSummary(const QuietSummaryTable& table, QuietSource& source, std::int64_t now) {
    std::array<char, 160> line;
    TextWriter out{line.data(), line.size()};
    out.Append(table.heading);
    out.AppendAddress(source.address);
    out.Append(": ");
    out.AppendDecimal(static_cast<std::int64_t>(source.pending));
    out.Append(" more ");
    out.Append(table.counted);
    if (!source.last.tagged) {
        out.Append(", the last without the protocol's tag\n");
    } else if (!source.last.hasCommand) {
        out.Append(", the last with no command\n");
    } else {
        out.Append(", the last with command ");
        out.AppendDecimal(source.last.command);
        out.Append("\n");
    }
    LogWrite(out.View());
    source.pending = 0;
    source.writtenAt = now;
}

void NoteDue(QuietSummaryTable& table, const QuietSource& source) {
    const std::int64_t due = source.writtenAt + kSummaryPeriodMs;
    if (table.earliestDue < 0 || due < table.earliestDue) {
        table.earliestDue = due;
    }
}

// The source's entry, or the one that makes room for it (an unused one, else
// the one written longest ago, whose count is written out first).
QuietSource& EntryFor(QuietSummaryTable& table, Ipv4Address address, std::int64_t now, bool& fresh) {
    fresh = false;
    QuietSource& hit = table.sources[static_cast<std::size_t>(table.lastHit)];
    if (hit.inUse && hit.address == address) {
        return hit;
    }
    int room = -1;
    for (int i = 0; i < kSummarySources; ++i) {
        const QuietSource& source = table.sources[static_cast<std::size_t>(i)];
        if (source.inUse && source.address == address) {
            table.lastHit = i;
            return table.sources[static_cast<std::size_t>(i)];
        }
        if (room < 0 || (!source.inUse && table.sources[static_cast<std::size_t>(room)].inUse) ||
            (source.inUse == table.sources[static_cast<std::size_t>(room)].inUse &&
             source.writtenAt < table.sources[static_cast<std::size_t>(room)].writtenAt)) {
            room = i;
        }
    }
    QuietSource& chosen = table.sources[static_cast<std::size_t>(room)];
    if (chosen.inUse && chosen.pending != 0) {
        WriteSummary(table, chosen, now);
    }
    chosen = QuietSource{};
    chosen.address = address;
    chosen.inUse = true;
    table.lastHit = room;
    fresh = true;
    return chosen;
}

}  // namespace

QuietLog NoteQuietDatagram(QuietSummaryTable& table, Ipv4Address source, const QuietCommand& command,
                           std::int64_t now) {
    bool fresh = false;
    QuietSource& entry = EntryFor(table, source, now, fresh);
    // The first for a second: nothing counted since the last line, which is
    // a second old or more.
    if (fresh || (entry.pending == 0 && now - entry.writtenAt >= kSummaryPeriodMs)) {
        entry.writtenAt = now;
        return QuietLog::InFull;
    }
    ++entry.pending;
    entry.last = command;
    if (now - entry.writtenAt >= kSummaryPeriodMs) {
        WriteSummary(table, entry, now);
    } else {
        NoteDue(table, entry);
    }
    return QuietLog::Counted;
}

void WriteDueSummaries(QuietSummaryTable& table, std::int64_t now) {
    if (table.earliestDue < 0 || now < table.earliestDue) {
        return;
    }
    table.earliestDue = -1;
    for (QuietSource& source : table.sources) {
        if (!source.inUse || source.pending == 0) {
            continue;
        }
        if (now - source.writtenAt >= kSummaryPeriodMs) {
            WriteSummary(table, source, now);
        } else {
            NoteDue(table, source);
        }
    }
}

void WriteAllSummaries(QuietSummaryTable& table) {
    for (QuietSource& source : table.sources) {
        if (source.inUse && source.pending != 0) {
            WriteSummary(table, source, source.writtenAt);
        }
    }
    table.earliestDue = -1;
}

}  // namespace tolvane
