#include "net/neighbours.h"

#include <algorithm>
#include <array>

#include "net/platform_socket.h"

namespace tolvane {
namespace {

std::array<NeighbourEntry, kNeighbourCapacity> entries;
int entryCount = 0;
bool everRead = false;
std::int64_t readAt = 0;

bool Before(const NeighbourEntry& a, const NeighbourEntry& b) { return a.address < b.address; }

}  // namespace

bool RefreshNeighbours(std::int64_t now) {
    const bool pressed = PlatformSendQueueBytes() > kSendQueuePressureBytes;
    if (!pressed && everRead && now >= readAt && now - readAt < kNeighbourRefreshMilliseconds) {
        return false;
    }
    everRead = true;
    readAt = now;
    const int count = PlatformReadNeighbours(entries.data(), kNeighbourCapacity);
    entryCount = count > 0 && count <= kNeighbourCapacity ? count : 0;
    // An address the kernel lists twice (on two links) is found by either.
    std::sort(entries.begin(), entries.begin() + entryCount, Before);
    return pressed;
}

NeighbourKind NeighbourOf(Ipv4Address address) {
    const NeighbourEntry* const begin = entries.data();
    const NeighbourEntry* const end = begin + entryCount;
    const NeighbourEntry* const found = std::lower_bound(begin, end, NeighbourEntry{address, NeighbourKind::Unknown}, Before);
    return found != end && found->address == address ? found->kind : NeighbourKind::Unknown;
}

}  // namespace tolvane

namespace tolvane {

void ForgetNeighbours() {
    entryCount = 0;
    everRead = false;
    readAt = 0;
}

}  // namespace tolvane
