#include "scripted_platform.h"

#include <cstring>

#include "log/log.h"
#include "net/packet_id_counter.h"
#include "net/platform_socket.h"
#include "relay/client_table.h"

namespace tolvane {

namespace testing {
namespace {

ScriptedPlatform instance;

}  // namespace

ScriptedPlatform& Platform() { return instance; }

Ipv4Address Address(unsigned a, unsigned b, unsigned c, unsigned d) {
    const unsigned char part[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                   static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    Ipv4Address address = 0;
    std::memcpy(&address, part, sizeof address);
    return address;
}

// The log's output while tests run: kept here until TakeLog.
std::string& Captured() {
    static std::string captured;
    return captured;
}

std::string TakeLog() {
    SetLogOutput([](std::string_view bytes) { Captured().append(bytes); });
    LogFlush();
    std::string text;
    text.swap(Captured());
    return text;
}

void ResetState() {
    instance = ScriptedPlatform{};
    ClientTable = ClientTableArray{};
    PacketIdCounter = 0;
}

void Reset() {
    ResetState();
    TakeLog();
}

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
