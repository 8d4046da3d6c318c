#include "net/endpoint.h"

#include <array>
#include <cstring>

#include "net/packet_id_counter.h"
#include "log/check.h"
#include "net/platform_socket.h"
#include "log/log.h"

namespace tolvane {

std::uint16_t ServerPort = kDefaultPort;

namespace {

// 256 bytes of text and room for one more, so that a datagram without a NUL
// still ends in a NUL of our own.
constexpr std::size_t kReceiveCapacity = 257;
constexpr std::size_t kMaxReceivedText = 256;
std::array<char, kReceiveCapacity> receiveBuffer;

// Enough for the largest relay, one notice per client slot.
constexpr std::size_t kQueueCapacity = 256;
std::array<OutgoingDatagram, kQueueCapacity> queue;
std::size_t queueLength = 0;

// A datagram the platform cannot even be asked to send.
constexpr std::uint16_t kUnsendable = 0;

// A heading and the address it names, then the datagram's text. Each piece
// goes to the log as it stands, so no heading can be cut short.
void LogBlock(std::string_view heading, Ipv4Address address, std::string_view text) {
    LogWrite(heading);
    LogWrite(FormatAddress(address).View());
    LogWrite("\n");
    LogWrite(text);
    LogWrite("\n");
}

void LogSent(const OutgoingDatagram& datagram) {
    LogBlock(">> send to ", datagram.address,
             std::string_view(datagram.bytes, datagram.length - 1U));
}

}  // namespace

int OpenEndpoint() {
    if (PlatformStartup() != 0) {
        return -1;
    }
    if (PlatformBind(ServerPort) != 0) {
        LogWrite("bind error\n");
        return -1;
    }
    if (PlatformEnableBroadcast() != 0) {
        LogWrite("setsockopt error\n");
        return -1;
    }
    return 0;
}

int ReceiveDatagram(Datagram& out) {
    std::size_t received = 0;
    Ipv4Address source = 0;
    if (PlatformReceive(receiveBuffer.data(), kReceiveCapacity, received, source) != 0) {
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
    LogBlock("<< received from ", source, out.text);
    return 0;
}

int QueueDatagram(Ipv4Address address, std::string_view text) {
    if (queueLength == kQueueCapacity) {
        SendQueuedDatagrams();
    }
    ++PacketIdCounter;
    OutgoingDatagram& slot = queue[queueLength];
    ++queueLength;
    slot.address = address;
    if (text.size() >= sizeof slot.bytes) {
        slot.length = kUnsendable;
        return -1;
    }
    std::memcpy(slot.bytes, text.data(), text.size());
    slot.bytes[text.size()] = '\0';
    slot.length = static_cast<std::uint16_t>(text.size() + 1);
    return 0;
}

int SendQueuedDatagrams() {
    int failed = 0;
    std::size_t next = 0;
    while (next < queueLength) {
        // Hand the platform the longest run that it can send, then pass over
        // the datagram that stopped it: a failed send is skipped silently.
        std::size_t run = 0;
        while (next + run < queueLength && queue[next + run].length != kUnsendable) {
            ++run;
        }
        const int sent = run == 0 ? 0 : PlatformSend(&queue[next], static_cast<int>(run), ServerPort);
        // A count out of range would log datagrams that never went out, or
        // read past the queue.
        TOLVANE_CHECK(sent >= 0 && static_cast<std::size_t>(sent) <= run);
        for (std::size_t i = 0; i < static_cast<std::size_t>(sent); ++i) {
            LogSent(queue[next + i]);
        }
        next += static_cast<std::size_t>(sent);
        if (next < queueLength) {
            ++failed;
            ++next;
        }
    }
    queueLength = 0;
    return failed;
}

int SendDatagram(Ipv4Address address, std::string_view text) {
    // Anything queued goes out first, so sends keep the order of their ids.
    SendQueuedDatagrams();
    QueueDatagram(address, text);
    return SendQueuedDatagrams() == 0 ? 0 : -1;
}

}  // namespace tolvane
