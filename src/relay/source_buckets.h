// A token bucket per source address, in a fixed table made at start-up, so
// that one source cannot take the service from the rest. Keyed by address
// alone (not by slot, nor port): a member that leaves and joins again keeps
// its bucket.
//
// The table is set-associative: an address's hash (seeded at start-up, so
// that no sender can pick addresses that share a set) picks a set of eight
// buckets. When a new source finds its set full, the fullest bucket there
// makes room, the least recently seen of equals: a full bucket says nothing
// its successor would not, and a source held back by its limit has the
// emptiest bucket, which goes last. So a flood of datagrams from many
// (spoofed) sources makes new full buckets and cannot empty a member's, nor
// free the flooder from its own.
#pragma once

#include <array>
#include <cstdint>

#include "net/ipv4_address.h"
#include "relay/rate_limit_setting.h"

namespace tolvane {

inline constexpr int kBucketWays = 8;
inline constexpr int kBucketSets = 512;
inline constexpr int kSourceBuckets = kBucketWays * kBucketSets;

struct SourceBucket {
    Ipv4Address address = 0;
    bool inUse = false;
    // Tokens in thousandths: a rate of N a second adds N of them a millisecond.
    std::int64_t milliTokens = 0;
    std::int64_t refilledAt = 0;  // milliseconds of the monotonic clock
    std::int64_t seenAt = 0;
    // Datagrams held back since the bucket was made, and when the last was.
    std::uint64_t limited = 0;
    std::int64_t limitedAt = 0;
    // Since the last line about this source in the journal (or the bucket's
    // start): datagrams seen and held back, and when that line (or the
    // bucket's start) was.
    std::uint64_t seenSinceReport = 0;
    std::uint64_t limitedSinceReport = 0;
    std::int64_t reportedAt = 0;
    bool reported = false;
};

// The limit in force; off at start-up. A change keeps every bucket: what a
// bucket holds beyond a smaller burst goes at its next use.
void SetRateLimit(const RateLimit& limit);
const RateLimit& CurrentRateLimit();

// The seed of the address hash; start-up sets it once.
void SeedSourceBuckets(std::uint32_t seed);

// Takes up to `wanted` tokens (0 to 65536) from the bucket of `address`,
// made when it has none, and returns how many it took: one stands for one
// datagram that may be carried out, or one notice that may be sent on that
// source's account. With the limit off it takes `wanted` and touches no
// bucket. `bucket`, when given, is set to the address's bucket (null with
// the limit off).
int TakeTokens(Ipv4Address address, int wanted, std::int64_t now, SourceBucket** bucket = nullptr);

// The bucket of `address`, or null.
const SourceBucket* FindBucket(Ipv4Address address);

// Buckets given to a new source in place of another's, since start-up.
std::uint64_t SourceBucketsReused();

// Every bucket empty and unused (the tests').
void ClearSourceBuckets();

// The set an address hashes to (the tests', to fill one set).
int SourceBucketSet(Ipv4Address address);

}  // namespace tolvane
