// A sockets platform that sends nowhere: every datagram "goes out" at once,
// and every receive hands out the datagram a benchmark set, or fails.
#include "discard_platform.h"

#include <cstring>

#include "net/clock.h"
#include "net/platform_socket.h"

namespace tolvane {
namespace {

std::string_view everyReceive;
Ipv4Address everySource = 0;

}  // namespace

void SetEveryReceive(std::string_view bytes, Ipv4Address source) {
    everyReceive = bytes;
    everySource = source;
}

int PlatformStartup() { return 0; }
std::int64_t MonotonicMilliseconds() { return 0; }
std::int64_t WallClockSeconds() { return 0; }
void PlatformReceiveInBatches(bool /*on*/) {}

bool PlatformReceivePending() { return false; }

std::uint64_t PlatformReceiveDrops() { return 0; }
int PlatformBind(std::uint16_t /*port*/) { return 0; }
int PlatformAdopt(std::intptr_t /*handle*/) { return -1; }
std::intptr_t PlatformHandle() { return -1; }
int PlatformLastError() { return 0; }
int PlatformEnableBroadcast() { return 0; }

int PlatformReceive(char* buffer, std::size_t capacity, std::size_t& received, Ipv4Address& source) {
    if (everyReceive.empty()) {
        return -1;
    }
    received = everyReceive.size() < capacity ? everyReceive.size() : capacity;
    std::memcpy(buffer, everyReceive.data(), received);
    source = everySource;
    return 0;
}

long PlatformSendQueueBytes() { return 0; }
int PlatformSetReceiveTimeout(int /*milliseconds*/) { return 0; }
int PlatformTakeBounce(Ipv4Address& /*destination*/) { return 0; }
int PlatformReadNeighbours(NeighbourEntry* /*list*/, int /*capacity*/) { return -1; }
int PlatformSend(const OutgoingDatagram* /*list*/, int count, std::uint16_t /*port*/) { return count; }

}  // namespace tolvane
