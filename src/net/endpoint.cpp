#include "net/endpoint.h"

#include <array>
#include <cstring>

#include "log/check.h"
#include "log/log.h"
#include "log/log_words.h"
#include "log/received_text.h"
#include "net/allow_list.h"
#include "net/clock.h"
#include "net/counters.h"
#include "net/packet_id_counter.h"
#include "net/platform_socket.h"

namespace tolvane {

std::uint16_t ServerPort = kDefaultPort;
SourceThrottle NotAllowedLines;

namespace {

// 256 bytes of text and room for one more, so that a datagram without a NUL
// still ends in a NUL of our own.
constexpr std::size_t kReceiveCapacity = 257;
constexpr std::size_t kMaxReceivedText = 256;
std::array<char, kReceiveCapacity> receiveBuffer;

// Enough for the largest relay, one notice per client slot; the relay
// checks that at compile time.
std::array<OutgoingDatagram, kQueueCapacity> queue;
std::size_t queueLength = 0;

// How often one datagram is tried again after a failed send that a bounce
// explains; each new try needs a bounce that arrived since the last.
constexpr int kTriesAfterBounce = 8;

BounceSink bounceSink = nullptr;

bool adopted = false;
const char* failedStep = "open";

// A heading and the address it names, then the datagram's text. Each piece
// goes to the log as it stands, so no heading can be cut short.
void LogBlock(std::string_view heading, Ipv4Address address, std::string_view text) {
    LogWrite(heading);
    LogWrite(FormatAddress(address).View());
    LogWrite("\n");
    LogWrite(text);
    LogWrite("\n");
}

// A datagram from outside the allow-list: a line for its source at most
// once a second, with how many more it sent since the last.
void LogNotAllowed(Ipv4Address source) {
    std::uint64_t heldBack = 0;
    if (!ThrottleAllowsLine(NotAllowedLines, source, MonotonicMilliseconds(), heldBack)) {
        return;
    }
    LogWrite(kNotAllowedLinePrefix);
    LogWrite("datagram from ");
    LogWrite(FormatAddress(source).View());
    LogWrite(" refused");
    if (heldBack != 0) {
        std::array<char, 20> digits{};
        std::size_t at = digits.size();
        for (std::uint64_t left = heldBack; left != 0; left /= 10) {
            digits[--at] = static_cast<char>('0' + left % 10);
        }
        LogWrite(", and ");
        LogWrite(std::string_view(digits.data() + at, digits.size() - at));
        LogWrite(" more since the last line");
    }
    LogWrite("\n");
}

void LogSent(const OutgoingDatagram& datagram) {
    LogBlock(kSentHeading, datagram.address,
             std::string_view(datagram.bytes, datagram.length - 1U));
}

}  // namespace

int OpenEndpoint() {
    if (PlatformStartup() != 0) {
        failedStep = "start the sockets library for";
        return -1;
    }
    if (!adopted && PlatformBind(ServerPort) != 0) {
        failedStep = "bind";
        LogWrite(kBindErrorLine);
        LogWrite("\n");
        return -1;
    }
    if (PlatformEnableBroadcast() != 0) {
        failedStep = "permit broadcast on";
        LogWrite(kSetsockoptErrorLine);
        LogWrite("\n");
        return -1;
    }
    return 0;
}

int AdoptEndpoint(std::intptr_t handle) {
    if (PlatformAdopt(handle) != 0) {
        return -1;
    }
    adopted = true;
    return 0;
}

std::intptr_t EndpointHandle() { return PlatformHandle(); }

void ReceiveInBatches(bool on) { PlatformReceiveInBatches(on); }

bool ReceivedPending() { return PlatformReceivePending(); }

const char* EndpointFailedStep() { return failedStep; }

int EndpointError() { return PlatformLastError(); }

int SetReceiveWait(int milliseconds) { return PlatformSetReceiveTimeout(milliseconds); }

int ReceiveDatagram(Datagram& out) {
    if (ReceiveDatagramUnlogged(out) != 0) {
        return -1;
    }
    LogReceivedDatagram(out);
    return 0;
}

void LogReceivedDatagram(const Datagram& datagram) {
    LogWrite(kReceivedHeading);
    LogWrite(FormatAddress(datagram.source).View());
    LogWrite("\n");
    LogReceivedText(datagram.text);
}

int ReceiveDatagramUnlogged(Datagram& out) {
    std::size_t received = 0;
    Ipv4Address source = 0;
    if (PlatformReceive(receiveBuffer.data(), kReceiveCapacity, received, source) != 0) {
        // A queued bounce fails a receive as it fails a send.
        DrainBounces();
        return -1;
    }
    Counters.receiveDrops = PlatformReceiveDrops();
    // Not handled, and not logged as received: a flood from outside costs
    // the log a line a second.
    if (!AllowListAdmits(ServerAllowList, source)) {
        ++Counters.datagramsNotAllowed;
        LogNotAllowed(source);
        return -1;
    }
    if (received > kMaxReceivedText) {
        received = kMaxReceivedText;
    }
    const void* nul = std::memchr(receiveBuffer.data(), '\0', received);
    const std::size_t length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - receiveBuffer.data())
                       : received;
    receiveBuffer[length] = '\0';
    out.text = std::string_view(receiveBuffer.data(), length);
    out.source = source;
    ++Counters.datagramsReceived;
    return 0;
}

QueueSlot QueueDatagram(Ipv4Address address) {
    TOLVANE_CHECK(queueLength < kQueueCapacity);
    OutgoingDatagram& slot = queue[queueLength];
    ++queueLength;
    slot.address = address;
    slot.length = 0;
    const std::uint16_t packetId = PacketIdCounter;
    ++PacketIdCounter;
    return {slot.bytes, sizeof slot.bytes, packetId};
}

void SetQueuedLength(std::size_t length) {
    TOLVANE_CHECK(queueLength > 0);
    OutgoingDatagram& slot = queue[queueLength - 1];
    TOLVANE_CHECK(length < sizeof slot.bytes);
    slot.bytes[length] = '\0';
    slot.length = static_cast<std::uint16_t>(length + 1);
}

void PassOverDatagram() {
    ++PacketIdCounter;
    ++Counters.noticesPassedOver;
}

void SetBounceSink(BounceSink sink) { bounceSink = sink; }

int DrainBounces() {
    int taken = 0;
    Ipv4Address destination = 0;
    while (PlatformTakeBounce(destination) == 1) {
        ++taken;
        ++Counters.bounces;
        if (bounceSink != nullptr) {
            bounceSink(destination);
        }
    }
    return taken;
}

int SendQueuedDatagrams() {
    int failed = 0;
    std::size_t next = 0;
    int tries = 0;
    DrainBounces();
    while (next < queueLength) {
        // Hand the platform the rest of the queue, then pass over the
        // datagram that stopped it: a failed send is skipped silently.
        const std::size_t left = queueLength - next;
        const int sent = PlatformSend(&queue[next], static_cast<int>(left), ServerPort);
        // A count out of range would log datagrams that never went out, or
        // read past the queue.
        TOLVANE_CHECK(sent >= 0 && static_cast<std::size_t>(sent) <= left);
        for (std::size_t i = 0; i < static_cast<std::size_t>(sent); ++i) {
            LogSent(queue[next + i]);
        }
        next += static_cast<std::size_t>(sent);
        Counters.noticesSent += static_cast<std::uint64_t>(sent);
        if (sent > 0) {
            tries = 0;
        }
        // The send that stopped may have failed for a bounce of an earlier
        // datagram, not for its own: then it goes again, the same bytes.
        if (next < queueLength && tries < kTriesAfterBounce && DrainBounces() > 0) {
            ++tries;
            ++Counters.sendsRetried;
            continue;
        }
        tries = 0;
        if (next < queueLength) {
            ++failed;
            ++next;
        }
    }
    Counters.sendErrors += static_cast<std::uint64_t>(failed);
    queueLength = 0;
    return failed;
}

int SendDatagram(Ipv4Address address, std::string_view text) {
    // Anything queued goes out first, so sends keep the order of their ids.
    SendQueuedDatagrams();
    const QueueSlot slot = QueueDatagram(address);
    TOLVANE_CHECK(text.size() < slot.capacity);
    std::memcpy(slot.text, text.data(), text.size());
    SetQueuedLength(text.size());
    return SendQueuedDatagrams() == 0 ? 0 : -1;
}

}  // namespace tolvane
