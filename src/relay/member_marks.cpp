#include "relay/member_marks.h"

#include <atomic>

#include "net/clock.h"
#include "net/neighbours.h"

namespace tolvane {

MemberMarksArray Marks;

namespace {

bool InRange(int index) { return index >= 0 && index < kClientSlots; }

}  // namespace

void ClearMarks(int index) {
    if (!InRange(index)) {
        return;
    }
    Marks[static_cast<std::size_t>(index)] = MemberMarks{};
    Marks[static_cast<std::size_t>(index)].heardAt = MonotonicMilliseconds();
    ClientSlot& slot = ClientTable[static_cast<std::size_t>(index)];
    if (slot.bounces == 0) {
        return;
    }
    // The count first: without it the times mean nothing.
    slot.bounces = 0;
    std::atomic_signal_fence(std::memory_order_release);
    slot.firstBounceAt = 0;
    slot.lastBounceAt = 0;
}

void NoteUndelivered(int index, std::int64_t now) {
    if (!InRange(index)) {
        return;
    }
    ClientSlot& slot = ClientTable[static_cast<std::size_t>(index)];
    // The times before the count, so that a count read after a kill always
    // has its times.
    if (slot.bounces == 0) {
        slot.firstBounceAt = now;
    }
    slot.lastBounceAt = now;
    std::atomic_signal_fence(std::memory_order_release);
    if (slot.bounces < UINT32_MAX) {
        ++slot.bounces;
    }
}

void NoteBounce(Ipv4Address destination) { NoteUndelivered(FindClient(destination), MonotonicMilliseconds()); }

bool PassOver(int index, std::int64_t now, bool pressed) {
    if (!InRange(index)) {
        return false;
    }
    MemberMarks& marks = Marks[static_cast<std::size_t>(index)];
    switch (NeighbourOf(ClientTable[static_cast<std::size_t>(index)].address)) {
    case NeighbourKind::Resolved:
        marks.passedOver = false;
        return false;
    case NeighbourKind::Resolving:
        if (!pressed) {
            break;
        }
        [[fallthrough]];
    case NeighbourKind::Failed:
        if (marks.heardAt != 0 && now - marks.heardAt < kTrustHeardMilliseconds) {
            break;  // just heard from: there, whatever the kernel's entry says
        }
        if (!marks.passedOver) {
            marks.passedOver = true;
            marks.probeAt = now + kProbeEveryMilliseconds;
            return true;
        }
        // Still failed (or resolving under pressure) since it was passed
        // over: one notice in kProbeEveryMilliseconds goes all the same, and
        // makes the kernel ask again, so that a host whose answer was lost
        // once is back within that, not when the kernel drops the entry.
        break;
    case NeighbourKind::Unknown:
        break;
    }
    if (!marks.passedOver) {
        return false;
    }
    if (now >= marks.probeAt) {
        marks.probeAt = now + kProbeEveryMilliseconds;
        return false;
    }
    return true;
}

bool Unreachable(int index) {
    if (!InRange(index)) {
        return false;
    }
    return ClientTable[static_cast<std::size_t>(index)].bounces > 0 || Marks[static_cast<std::size_t>(index)].passedOver;
}

int CountUnreachable() {
    int count = 0;
    for (int i = 0; i < kClientSlots; ++i) {
        count += ClientTable[static_cast<std::size_t>(i)].inUse && Unreachable(i) ? 1 : 0;
    }
    return count;
}

}  // namespace tolvane
