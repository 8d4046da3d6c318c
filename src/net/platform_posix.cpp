// BSD sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/errqueue.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "net/clock.h"
#include "net/platform_socket.h"

namespace tolvane {
namespace {

int udpSocket = -1;
int lastError = 0;
std::uint32_t receiveDrops = 0;

// Each receive then reports the kernel's count of datagrams dropped for a
// full queue. Nothing else changes; where the kernel lacks it, no count.
void AskForDropCount() {
#ifdef SO_RXQ_OVFL
    const int on = 1;
    (void)setsockopt(udpSocket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
#endif
}

// Each datagram that comes back undelivered (the ICMP "destination
// unreachable" of a closed port or a host that is not there) is then queued
// on the socket's error queue with its destination, where PlatformTakeBounce
// reads it. Without it, Linux tells an unconnected socket nothing.
void AskForBounces() {
#ifdef __linux__
    const int on = 1;
    (void)setsockopt(udpSocket, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
#endif
}

sockaddr_in MakeAddress(Ipv4Address address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // The address is already in network byte order, so only the port is converted here;
    // PlatformBind therefore passes INADDR_ANY through htonl itself.
    to.sin_addr.s_addr = address;
    return to;
}

}  // namespace

int PlatformStartup() { return 0; }

std::int64_t MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication so that it runs in 64 bits even where time_t has
    // 32. 12 s and 345678901 ns give 12345.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t WallClockSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

int PlatformBind(std::uint16_t port) {
    udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = MakeAddress(htonl(INADDR_ANY), port);
    if (udpSocket < 0 || bind(udpSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        lastError = errno;
        return -1;
    }
    AskForDropCount();
    AskForBounces();
    return 0;
}

int PlatformAdopt(std::intptr_t handle) {
    udpSocket = static_cast<int>(handle);
    AskForDropCount();
    AskForBounces();
    return 0;
}

std::uint64_t PlatformReceiveDrops() { return receiveDrops; }

std::intptr_t PlatformHandle() { return udpSocket; }

int PlatformLastError() { return lastError; }

int PlatformEnableBroadcast() {
    const int on = 1;
    if (setsockopt(udpSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        lastError = errno;
        return -1;
    }
    return 0;
}

#ifdef __linux__

namespace {

// A batch of datagrams taken by one recvmmsg, handed out one by one.
constexpr unsigned kReceiveBatch = 32;
constexpr std::size_t kBatchCapacity = 257;  // what the endpoint asks for
struct alignas(cmsghdr) ControlRoom {
    std::array<char, CMSG_SPACE(sizeof(std::uint32_t))> bytes{};
};
struct ReceiveBatch {
    std::array<std::array<char, kBatchCapacity>, kReceiveBatch> bytes{};
    std::array<sockaddr_in, kReceiveBatch> from{};
    std::array<iovec, kReceiveBatch> piece{};
    std::array<ControlRoom, kReceiveBatch> control{};
    std::array<mmsghdr, kReceiveBatch> message{};
    unsigned count = 0;
    unsigned next = 0;
};
ReceiveBatch inHand;
bool receivingInBatches = false;

void TakeDropCount(msghdr& message) {
#ifdef SO_RXQ_OVFL
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::memcpy(&receiveDrops, CMSG_DATA(c), sizeof receiveDrops);
        }
    }
#endif
}

// Blocks for the first datagram (unless the socket does not block), then
// takes what else is queued.
int FillBatch() {
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
        inHand.piece[i] = {inHand.bytes[i].data(), kBatchCapacity};
        inHand.message[i] = mmsghdr{};
        msghdr& header = inHand.message[i].msg_hdr;
        header.msg_name = &inHand.from[i];
        header.msg_namelen = sizeof inHand.from[i];
        header.msg_iov = &inHand.piece[i];
        header.msg_iovlen = 1;
        header.msg_control = inHand.control[i].bytes.data();
        header.msg_controllen = inHand.control[i].bytes.size();
    }
    const int count = recvmmsg(udpSocket, inHand.message.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
    if (count <= 0) {
        return -1;
    }
    inHand.count = static_cast<unsigned>(count);
    inHand.next = 0;
    return 0;
}

}  // namespace

void PlatformReceiveInBatches(bool on) { receivingInBatches = on; }

bool PlatformReceivePending() { return inHand.next < inHand.count; }

#else

void PlatformReceiveInBatches(bool /*on*/) {}

bool PlatformReceivePending() { return false; }

#endif

long PlatformSendQueueBytes() {
    int queued = 0;
    return ioctl(udpSocket, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

int PlatformSetReceiveTimeout(int milliseconds) {
    timeval wait{};
    wait.tv_sec = milliseconds / 1000;
    wait.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return setsockopt(udpSocket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 ? 0 : -1;
}

int PlatformReceive(char* buffer, std::size_t capacity, std::size_t& received,
                    Ipv4Address& source) {
#ifdef __linux__
    // What a batch holds goes out first, even once batches are turned off.
    if (inHand.next < inHand.count || (receivingInBatches && capacity == kBatchCapacity && FillBatch() == 0)) {
        const unsigned at = inHand.next++;
        mmsghdr& taken = inHand.message[at];
        TakeDropCount(taken.msg_hdr);
        received = std::min<std::size_t>(taken.msg_len, capacity);
        std::memcpy(buffer, inHand.bytes[at].data(), received);
        source = inHand.from[at].sin_addr.s_addr;
        return 0;
    }
#endif
    sockaddr_in from{};
    iovec piece{buffer, capacity};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint32_t))> control{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // Linux cuts a datagram longer than the buffer and reports the bytes kept.
    const ssize_t count = recvmsg(udpSocket, &message, 0);
    if (count < 0) {
        return -1;
    }
#ifdef SO_RXQ_OVFL
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::memcpy(&receiveDrops, CMSG_DATA(c), sizeof receiveDrops);
        }
    }
#endif
    received = static_cast<std::size_t>(count);
    source = from.sin_addr.s_addr;
    return 0;
}

#ifdef __linux__

int PlatformTakeBounce(Ipv4Address& destination) {
    // The error queue hands back the datagram too; its bytes are not needed.
    std::array<char, 64> bytes{};
    sockaddr_in to{};
    iovec piece{bytes.data(), bytes.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))> control{};
    for (;;) {
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        if (recvmsg(udpSocket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            return 0;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) {
                continue;
            }
            sock_extended_err error{};
            std::memcpy(&error, CMSG_DATA(c), sizeof error);
            // ICMP type 3: the destination (its port, host or network) is unreachable.
            if (error.ee_origin == SO_EE_ORIGIN_ICMP && error.ee_type == 3 &&
                message.msg_namelen >= sizeof to && to.sin_family == AF_INET) {
                destination = to.sin_addr.s_addr;
                return 1;
            }
        }
        // Any other report is read off the queue and passed over.
    }
}

// A whole relay in as few system calls as the kernel allows: sendmmsg sends in
// order and stops at the first datagram that fails.
int PlatformSend(const OutgoingDatagram* list, int count, std::uint16_t port) {
    constexpr int kBatch = 256;
    // The message headers point into to and piece, so both must stay in place until sendmmsg
    // returns; only the first batch entries are filled.
    std::array<sockaddr_in, kBatch> to;
    std::array<iovec, kBatch> piece;
    std::array<mmsghdr, kBatch> message;
    int done = 0;
    while (done < count) {
        // 600 datagrams go out as 256, 256 and 88.
        const int batch = count - done < kBatch ? count - done : kBatch;
        for (int i = 0; i < batch; ++i) {
            const OutgoingDatagram& datagram = list[done + i];
            const auto at = static_cast<std::size_t>(i);
            to[at] = MakeAddress(datagram.address, port);
            // sendmmsg does not write through iov_base; the cast only meets its signature.
            piece[at].iov_base = const_cast<char*>(datagram.bytes);
            piece[at].iov_len = datagram.length;
            message[at] = mmsghdr{};
            message[at].msg_hdr.msg_name = &to[at];
            message[at].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            message[at].msg_hdr.msg_iov = &piece[at];
            message[at].msg_hdr.msg_iovlen = 1;
        }
        const int sent = sendmmsg(udpSocket, message.data(), static_cast<unsigned>(batch), 0);
        // Interrupted before anything went out: done has not moved, so the same batch is built and
        // sent again.
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return done;
        }
        done += sent;
        // A short count means the next datagram failed. With 256 done and 10 sent of the next
        // batch the result is 266, also the index of the failed one.
        if (sent < batch) {
            return done;
        }
    }
    return done;
}

#else

int PlatformTakeBounce(Ipv4Address& /*destination*/) { return 0; }

int PlatformSend(const OutgoingDatagram* list, int count, std::uint16_t port) {
    for (int i = 0; i < count; ++i) {
        const sockaddr_in to = MakeAddress(list[i].address, port);
        if (sendto(udpSocket, list[i].bytes, list[i].length, 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            // i datagrams precede the failed one, so its index is the count that went out.
            return i;
        }
    }
    return count;
}

#endif

}  // namespace tolvane
