#include "relay/limit_datagram.h"

#include <array>
#include <cstdio>

#include "log/log.h"
#include "log/log_words.h"
#include "log/received_text.h"
#include "net/endpoint.h"
#include "net/counters.h"
#include "protocol/command.h"
#include "protocol/parse_notice.h"
#include "protocol/shown_bytes.h"
#include "protocol/text_writer.h"
#include "relay/client_table.h"
#include "relay/source_buckets.h"
#include "relay/source_log_summary.h"

namespace tolvane {
namespace {

constexpr std::int64_t kReportPeriodMs = std::int64_t{60} * 1000;

QuietSummaryTable limitedLines{kLimitedCountPrefix, "not relayed and not logged"};

QuietCommand CommandOf(std::string_view text) {
    QuietCommand said;
    ParsedNotice notice;
    if (ReadNotice(text, notice) != 0) {
        return said;
    }
    said.tagged = true;
    said.hasCommand = ReadCommand(notice.values.Get(HeaderIndex::Command), said.command) == 0;
    return said;
}

// The journal's line about a source held back: its address and name, what
// it sent and how much of it was held back since the last line.
void Report(SourceBucket& bucket, std::int64_t now) {
    std::array<char, 512> line;
    TextWriter out{line.data(), line.size() - 1};
    out.Append("rate limit: ");
    out.AppendAddress(bucket.address);
    const int index = FindClient(bucket.address);
    if (index >= 0) {
        out.Append(" (name ");
        AppendShownBytes(out, ClientTable[static_cast<std::size_t>(index)].Name());
        out.Append(")");
    } else {
        out.Append(" (not a member)");
    }
    out.Append(" sent ");
    out.AppendDecimal(static_cast<std::int64_t>(bucket.seenSinceReport));
    out.Append(" datagrams in ");
    out.AppendDecimal((now - bucket.reportedAt) / 1000);
    out.Append(" s, ");
    out.AppendDecimal(static_cast<std::int64_t>(bucket.limitedSinceReport));
    out.Append(" of them over the limit of ");
    AppendRateLimit(out, CurrentRateLimit());
    out.Append(" and not relayed");
    line[out.length] = '\0';
    (void)std::fprintf(stderr, "%s\n", line.data());
    bucket.seenSinceReport = 0;
    bucket.limitedSinceReport = 0;
    bucket.reportedAt = now;
    bucket.reported = true;
}

}  // namespace

bool LimitDatagram(std::string_view text, Ipv4Address source, std::int64_t now) {
    WriteDueSummaries(limitedLines, now);
    if (!CurrentRateLimit().on) {
        return false;
    }
    SourceBucket* bucket = nullptr;
    const bool allowed = TakeTokens(source, 1, now, &bucket) == 1;
    ++bucket->seenSinceReport;
    if (!allowed) {
        ++Counters.announcementsLimited;
        ++bucket->limited;
        ++bucket->limitedSinceReport;
        bucket->limitedAt = now;
    }
    if (bucket->limitedSinceReport != 0 && (!bucket->reported || now - bucket->reportedAt >= kReportPeriodMs)) {
        Report(*bucket, now);
    }
    if (allowed) {
        return false;
    }
    if (NoteQuietDatagram(limitedLines, source, CommandOf(text), now) == QuietLog::InFull) {
        LogWrite(kLimitedHeading);
        LogWrite(FormatAddress(source).View());
        LogWrite("\n");
        LogReceivedText(text);
    }
    return true;
}

void ApplyRateLimit(const RateLimit& limit) {
    SetRateLimit(limit);
    ReceiveInBatches(limit.on);
}

void WritePendingLimitSummaries() { WriteAllSummaries(limitedLines); }

void ForgetLimitSummaries() {
    limitedLines.sources.fill(QuietSource{});
    limitedLines.earliestDue = -1;
}

}  // namespace tolvane
