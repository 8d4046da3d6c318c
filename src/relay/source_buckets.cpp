#include "relay/source_buckets.h"

#include <algorithm>

namespace tolvane {
namespace {

std::array<SourceBucket, kSourceBuckets> buckets;
RateLimit limitInForce;
std::uint32_t hashSeed = 0;
std::uint64_t reused = 0;

std::int64_t Capacity() { return std::int64_t{limitInForce.burst} * 1000; }

// What `bucket` holds at `now`, refilled at the rate in force and never
// beyond the burst. The rate and the burst are at most 100000, and the wait
// that fills a bucket is cut short first, so nothing here can overflow.
std::int64_t Refilled(const SourceBucket& bucket, std::int64_t now) {
    const std::int64_t capacity = Capacity();
    const std::int64_t elapsed = now - bucket.refilledAt;
    if (elapsed <= 0) {
        return std::min(bucket.milliTokens, capacity);
    }
    const std::int64_t toFill = capacity / std::max<std::int64_t>(limitInForce.perSecond, 1) + 1;
    if (elapsed >= toFill) {
        return capacity;
    }
    return std::min(capacity, bucket.milliTokens + elapsed * limitInForce.perSecond);
}

SourceBucket* FirstOfSet(Ipv4Address address) {
    return &buckets[static_cast<std::size_t>(SourceBucketSet(address)) * kBucketWays];
}

// The address's bucket, or a new one in its set.
SourceBucket& BucketFor(Ipv4Address address, std::int64_t now) {
    SourceBucket* const set = FirstOfSet(address);
    // The first way looked at takes its place at once: nothing holds less than 0.
    SourceBucket* room = set;
    std::int64_t roomHolds = -1;
    for (int way = 0; way < kBucketWays; ++way) {
        SourceBucket& bucket = set[way];
        if (!bucket.inUse) {
            if (roomHolds < Capacity() + 1) {
                room = &bucket;
                roomHolds = Capacity() + 1;  // an unused one before any other
            }
            continue;
        }
        if (bucket.address == address) {
            return bucket;
        }
        const std::int64_t holds = Refilled(bucket, now);
        if (holds > roomHolds || (holds == roomHolds && bucket.seenAt < room->seenAt)) {
            room = &bucket;
            roomHolds = holds;
        }
    }
    if (room->inUse) {
        ++reused;
    }
    *room = SourceBucket{};
    room->address = address;
    room->inUse = true;
    room->milliTokens = Capacity();
    room->refilledAt = now;
    room->seenAt = now;
    room->reportedAt = now;
    return *room;
}

}  // namespace

void SetRateLimit(const RateLimit& limit) { limitInForce = limit; }

const RateLimit& CurrentRateLimit() { return limitInForce; }

void SeedSourceBuckets(std::uint32_t seed) { hashSeed = seed; }

int SourceBucketSet(Ipv4Address address) {
    // A multiplicative hash: the top bits of the product mix every bit of the address.
    const std::uint32_t mixed = (address ^ hashSeed) * 0x9E3779B1U;
    return static_cast<int>(mixed >> 23);  // 9 bits: 512 sets
}

int TakeTokens(Ipv4Address address, int wanted, std::int64_t now, SourceBucket** bucket) {
    wanted = std::clamp(wanted, 0, 65536);
    if (!limitInForce.on) {
        if (bucket != nullptr) {
            *bucket = nullptr;
        }
        return wanted;
    }
    SourceBucket& mine = BucketFor(address, now);
    mine.milliTokens = Refilled(mine, now);
    mine.refilledAt = std::max(mine.refilledAt, now);
    mine.seenAt = std::max(mine.seenAt, now);
    const auto taken = static_cast<int>(std::min<std::int64_t>(wanted, mine.milliTokens / 1000));
    mine.milliTokens -= std::int64_t{taken} * 1000;
    if (bucket != nullptr) {
        *bucket = &mine;
    }
    return taken;
}

const SourceBucket* FindBucket(Ipv4Address address) {
    const SourceBucket* const set = FirstOfSet(address);
    for (int way = 0; way < kBucketWays; ++way) {
        if (set[way].inUse && set[way].address == address) {
            return &set[way];
        }
    }
    return nullptr;
}

std::uint64_t SourceBucketsReused() { return reused; }

void ClearSourceBuckets() {
    buckets.fill(SourceBucket{});
    reused = 0;
}

}  // namespace tolvane
