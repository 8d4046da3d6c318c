#include "scripted_platform.h"

#include <cstring>

#include "net/platform_socket.h"

namespace tolvane {

namespace testing {
namespace {

ScriptedPlatform instance;

}  // namespace

ScriptedPlatform& Platform() { return instance; }

}  // namespace testing

using testing::instance;

int PlatformStartup() { return instance.startupFails ? -1 : 0; }

int PlatformBind(std::uint16_t port) {
    instance.boundPort = port;
    return instance.bindFails ? -1 : 0;
}

int PlatformEnableBroadcast() { return instance.broadcastFails ? -1 : 0; }

int PlatformReceive(char* buffer, std::size_t capacity, std::size_t& received, Ipv4Address& source) {
    if (instance.receives.empty()) {
        return -1;
    }
    const testing::ScriptedReceive next = instance.receives.front();
    instance.receives.pop_front();
    if (next.fails) {
        return -1;
    }
    received = next.bytes.size() < capacity ? next.bytes.size() : capacity;
    std::memcpy(buffer, next.bytes.data(), received);
    source = next.source;
    return 0;
}

int PlatformSend(const OutgoingDatagram* list, int count, std::uint16_t port) {
    ++instance.sendCalls;
    for (int i = 0; i < count; ++i) {
        if (instance.failingDestinations.contains(list[i].address)) {
            return i;
        }
        instance.sent.push_back({list[i].address, port, std::string(list[i].bytes, list[i].length)});
    }
    return count;
}

}  // namespace tolvane
