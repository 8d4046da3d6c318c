// Which blocks the reader shows: a span of time, a peer, a name, kinds.
#pragma once

#include <cstdint>
#include <string>

#include "log_tool/block_meaning.h"
#include "log_tool/block_reader.h"

namespace tolvane {

enum KindMask : unsigned {
    kReceivedKind = 1,
    kSentKind = 2,
    kErrorsKind = 4,
    kStartsKind = 8,
    kLimitedKind = 16,  // held back by the rate limit, whole or counted
    kForgetsKind = 32,
    kEveryKind = 63,
};

struct BlockFilter {
    bool hasSince = false, hasUntil = false;
    std::int64_t since = 0, until = 0;  // nanoseconds since 1970 UTC
    bool hasAddress = false;
    Ipv4Address address = 0;
    bool hasName = false;
    std::string name;  // the name's bytes, as the datagram carries it
    unsigned kinds = kEveryKind;
};

// The block's moment, when it has one (-1 otherwise).
int BlockTime(const LogBlock& block, std::int64_t& nanoseconds);

// The kind filter's bit for a block.
unsigned KindOf(const LogBlock& block);

// True when `block` passes the filter. What it reads of the datagram it
// reads into `meaning` (once: `parsed` says whether it did).
bool Matches(const BlockFilter& filter, const LogBlock& block, BlockMeaning& meaning, bool& parsed);

}  // namespace tolvane
