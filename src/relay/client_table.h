// The clients that have joined and not yet left, one slot each, keyed by
// IPv4 address. A fixed array: nothing is allocated or released while serving.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "net/ipv4_address.h"
#include "net/shared_pages.h"

namespace tolvane {

inline constexpr int kClientSlots = 255;

struct ClientSlot {
    Ipv4Address address = 0;
    std::array<char, 64> name{};  // at most 63 characters and a NUL
    // The absence note it last announced (a join's or a change's), at most
    // 63 characters and a NUL, and when it was last heard from (a join or
    // a change), in milliseconds of the monotonic clock. For operators only.
    std::array<char, 64> note{};
    std::int64_t heardAt = 0;
    bool inUse = false;
    // The notices to it that did not arrive since it was last heard from
    // (they bounced, or were passed over), and when the first and the last
    // of them were, in milliseconds of the monotonic clock. Written in that
    // order, so that a process killed between two stores leaves the first no
    // later than the last. Kept with the table; for operators and the forget
    // settings (relay/member_marks.h).
    std::uint32_t bounces = 0;
    std::int64_t firstBounceAt = 0;
    std::int64_t lastBounceAt = 0;

    [[nodiscard]] std::string_view Name() const { return name.data(); }
    [[nodiscard]] std::string_view Note() const { return note.data(); }
};

using ClientTableArray = std::array<ClientSlot, kClientSlots>;

// Every slot free at start-up. A freed slot keeps its address and name until
// it is taken again, but takes no part in any lookup.
extern ClientTableArray& ClientTable;

// The pages that hold the table and nothing else. A process killed at any
// moment leaves them consistent: a slot's address and name are written while
// it is free, and only then is it marked in use; freeing it is one store.
SharedRegion ClientTableRegion();

// The slot in use that holds `address`, or -1.
int FindClient(Ipv4Address address);

// Takes the lowest free slot for `address` and `name` (cut to 63 characters)
// and returns its number, or -1 when all slots are in use. The caller has
// made sure that `address` is not in use already.
int AddClient(Ipv4Address address, std::string_view name);

void FreeClient(int index);

// How many slots are in use.
int CountClients();

// Keeps `note` (cut to 63 characters) as the slot's last announced note, and
// `now` as when it was last heard from.
void NoteHeard(int index, std::string_view note, std::int64_t now);

}  // namespace tolvane
