#include "scripted_platform.h"

#include <cstring>

#include "net/clock.h"
#include "net/platform_socket.h"

namespace tolvane {

namespace testing {
namespace {

ScriptedPlatform instance;

}  // namespace

ScriptedPlatform& Platform() { return instance; }

}  // namespace testing

using testing::instance;

std::int64_t MonotonicMilliseconds() { return instance.now; }

std::int64_t WallClockSeconds() { return 1800000000; }

void PlatformReceiveInBatches(bool /*on*/) {}

bool PlatformReceivePending() { return false; }

std::uint64_t PlatformReceiveDrops() { return instance.receiveDrops; }

int PlatformStartup() { return instance.startupFails ? -1 : 0; }

int PlatformBind(std::uint16_t port) {
    instance.boundPort = port;
    return instance.bindFails ? -1 : 0;
}

int PlatformAdopt(std::intptr_t handle) {
    instance.adopted = handle;
    return 0;
}

std::intptr_t PlatformHandle() { return instance.adopted; }

int PlatformLastError() { return instance.bindFails ? 13 : 0; }

int PlatformEnableBroadcast() { return instance.broadcastFails ? -1 : 0; }

int PlatformReceive(char* buffer, std::size_t capacity, std::size_t& received, Ipv4Address& source) {
    if (instance.hasNext) {
        instance.hasNext = false;
        received = instance.next.size() < capacity ? instance.next.size() : capacity;
        std::memcpy(buffer, instance.next.data(), received);
        source = instance.nextSource;
        return 0;
    }
    if (instance.receives.empty()) {
        return -1;
    }
    const testing::ScriptedReceive next = instance.receives.front();
    instance.receives.erase(instance.receives.begin());
    if (next.fails) {
        return -1;
    }
    received = next.bytes.size() < capacity ? next.bytes.size() : capacity;
    std::memcpy(buffer, next.bytes.data(), received);
    source = next.source;
    return 0;
}

long PlatformSendQueueBytes() { return instance.sendQueueBytes; }

int PlatformSetReceiveTimeout(int milliseconds) {
    instance.receiveTimeout = milliseconds;
    return 0;
}

int PlatformTakeBounce(Ipv4Address& destination) {
    if (instance.bounces.empty()) {
        instance.bounceFailsNextSend = false;
        return 0;
    }
    destination = instance.bounces.front();
    instance.bounces.erase(instance.bounces.begin());
    return 1;
}

int PlatformReadNeighbours(NeighbourEntry* list, int capacity) {
    ++instance.neighbourReads;
    if (!instance.neighboursReadable) {
        return -1;
    }
    int count = 0;
    for (const NeighbourEntry& entry : instance.neighbours) {
        if (count < capacity) {
            list[count] = entry;
            ++count;
        }
    }
    return count;
}

int PlatformSend(const OutgoingDatagram* list, int count, std::uint16_t port) {
    ++instance.sendCalls;
    for (int i = 0; i < count; ++i) {
        if (instance.failingDestinations.contains(list[i].address)) {
            return i;
        }
        if (instance.bounceFailsNextSend) {
            instance.bounceFailsNextSend = false;
            return i;
        }
        if (instance.closedPorts.contains(list[i].address)) {
            instance.bounces.push_back(list[i].address);
            instance.bounceFailsNextSend = true;
        }
        if (instance.observer != nullptr) {
            instance.observer(list[i].address, port, std::string_view(list[i].bytes, list[i].length));
        } else {
            instance.sent.push_back({list[i].address, port, std::string(list[i].bytes, list[i].length)});
        }
    }
    return count;
}

}  // namespace tolvane
