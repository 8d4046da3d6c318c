// What the unit tests and fuzz targets do to the server's state: put it back
// to start-up, and take what it logged.
#include <cstring>
#include <string>

#include "relay/limit_datagram.h"
#include "relay/source_buckets.h"
#include "log/log.h"
#include "net/allow_list.h"
#include "net/counters.h"
#include "net/endpoint.h"
#include "net/packet_id_counter.h"
#include "net/neighbours.h"
#include "relay/client_table.h"
#include "relay/member_marks.h"
#include "relay/welcome.h"
#include "scripted_platform.h"

namespace tolvane::testing {
namespace {

// The log's output while tests run: kept here until TakeLog.
std::string& Captured() {
    static std::string captured;
    return captured;
}

}  // namespace

Ipv4Address Address(unsigned a, unsigned b, unsigned c, unsigned d) {
    const unsigned char part[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                   static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    Ipv4Address address = 0;
    std::memcpy(&address, part, sizeof address);
    return address;
}

std::string TakeLog() {
    SetLogOutput([](std::string_view bytes) { Captured().append(bytes); });
    LogFlush();
    std::string text;
    text.swap(Captured());
    return text;
}

void ResetState() {
    Platform() = ScriptedPlatform{};
    ClientTable = ClientTableArray{};
    PacketIdCounter = 0;
    Counters = ServerCounters{};
    Marks = MemberMarksArray{};
    ForgetNeighbours();
    SetBounceSink(NoteBounce);
    WelcomeOn = false;
    SetRateLimit(RateLimit{});
    ClearSourceBuckets();
    ForgetLimitSummaries();
    ServerAllowList = AllowList{};
    NotAllowedLines = SourceThrottle{};
}

void Reset() {
    ResetState();
    TakeLog();
}

}  // namespace tolvane::testing
