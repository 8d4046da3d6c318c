#include "relay/member_marks.h"

#include "net/clock.h"
#include "net/neighbours.h"

namespace tolvane {

MemberMarksArray Marks;

namespace {

bool InRange(int index) { return index >= 0 && index < kClientSlots; }

}  // namespace

void ClearMarks(int index) {
    if (InRange(index)) {
        Marks[static_cast<std::size_t>(index)] = MemberMarks{};
    }
}

void NoteUndelivered(int index, std::int64_t now) {
    if (!InRange(index)) {
        return;
    }
    MemberMarks& marks = Marks[static_cast<std::size_t>(index)];
    if (marks.bounces == 0) {
        marks.firstBounceAt = now;
    }
    if (marks.bounces < UINT32_MAX) {
        ++marks.bounces;
    }
    marks.lastBounceAt = now;
}

void NoteBounce(Ipv4Address destination) { NoteUndelivered(FindClient(destination), MonotonicMilliseconds()); }

bool PassOver(int index, std::int64_t now) {
    if (!InRange(index)) {
        return false;
    }
    MemberMarks& marks = Marks[static_cast<std::size_t>(index)];
    switch (NeighbourOf(ClientTable[static_cast<std::size_t>(index)].address)) {
    case NeighbourKind::Resolved:
        marks.passedOver = false;
        return false;
    case NeighbourKind::Failed:
        marks.passedOver = true;
        marks.probeAt = now + kProbeEveryMilliseconds;
        return true;
    case NeighbourKind::Resolving:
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
    const MemberMarks& marks = Marks[static_cast<std::size_t>(index)];
    return marks.bounces > 0 || marks.passedOver;
}

int CountUnreachable() {
    int count = 0;
    for (int i = 0; i < kClientSlots; ++i) {
        count += ClientTable[static_cast<std::size_t>(i)].inUse && Unreachable(i) ? 1 : 0;
    }
    return count;
}

}  // namespace tolvane
