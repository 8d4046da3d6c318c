// The per-source rate limit on what the server carries out: every datagram a
// source sends takes a token from its bucket (relay/source_buckets.h), and
// one that finds none is held back: neither carried out nor relayed, and
// logged only as relay/source_log_summary.h allows. With the limit off
// (a server started by hand without TOLVANE_RATE_LIMIT) nothing changes.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/ipv4_address.h"
#include "relay/rate_limit_setting.h"

namespace tolvane {

// True when the datagram from `source` is over its limit: it has been
// counted (Counters.announcementsLimited, the bucket's own count) and logged
// as far as it is, and nothing more is to be done with it. False when it is
// to be logged and carried out as always. A line in the journal (standard
// error) names a source held back, at most once a minute each.
bool LimitDatagram(std::string_view text, Ipv4Address source, std::int64_t now);

// Puts `limit` in force (relay/source_buckets.h), and with it receives in
// batches, which sinks a flood fastest; with the limit off, one at a time,
// as always.
void ApplyRateLimit(const RateLimit& limit);

// Writes the log's summary lines still pending, due or not.
void WritePendingLimitSummaries();

// Forgets every source the log's summary lines know, writing nothing (the tests').
void ForgetLimitSummaries();

}  // namespace tolvane
