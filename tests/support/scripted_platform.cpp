#include "scripted_platform.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "net/packet_id_counter.h"
#include "net/platform_socket.h"
#include "relay/client_table.h"
#include "shell/log.h"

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

std::string TakeLog() {
    // The log writes to standard output; point that at a scratch file of this
    // process's own while it flushes (tmpfile names collide under Wine).
    (void)std::fflush(stdout);
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("tolvane-test-log-" + std::to_string(getpid()))).string();
    std::FILE* scratch = std::fopen(path.c_str(), "w+b");
    if (scratch == nullptr) {
        return {};
    }
    const int saved = dup(fileno(stdout));
    dup2(fileno(scratch), fileno(stdout));
    LogFlush();
    (void)std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::string text;
    std::rewind(scratch);
    char chunk[4096];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, scratch)) > 0) {
        text.append(chunk, count);
    }
    (void)std::fclose(scratch);
    (void)std::remove(path.c_str());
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
