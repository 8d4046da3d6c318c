#include "service/state_image.h"

#include <cstdio>
#include <cstring>

#include "net/packet_id_counter.h"
#include "relay/client_table.h"

namespace tolvane {
namespace {

// The slot as version 2 lays it out (version 1 had no note and no time). A
// change here is a new layout version.
static_assert(sizeof(ClientSlot) == 152 && offsetof(ClientSlot, address) == 0 &&
                  offsetof(ClientSlot, name) == 4 && offsetof(ClientSlot, note) == 68 &&
                  offsetof(ClientSlot, heardAt) == 136 && offsetof(ClientSlot, inUse) == 144 &&
                  sizeof(bool) == 1,
              "the client slot changed its layout: raise kStateLayoutVersion and update this check");
static_assert(sizeof(StateHeader) == 48 && sizeof(StateHeader) <= kSharedPageAlignment);

constexpr std::size_t kNameSize = sizeof(ClientSlot::name);
constexpr std::size_t kNoteSize = sizeof(ClientSlot::note);

int Refuse(ImageVerdict& verdict, const char* reason) {
    (void)std::snprintf(verdict.reason.data(), verdict.reason.size(), "%s", reason);
    return -1;
}

// The formats are fixed and their arguments numbers: nothing is cut.
template <typename... Arguments>
int Refuse(ImageVerdict& verdict, const char* format, Arguments... arguments) {
    (void)std::snprintf(verdict.reason.data(), verdict.reason.size(), format, arguments...);
    return -1;
}

}  // namespace

StateLayout ThisBuildLayout() {
    const SharedRegion counter = PacketIdCounterRegion();
    const SharedRegion table = ClientTableRegion();
    StateLayout layout{};
    layout.counterOffset = kSharedPageAlignment;
    layout.counterSize = counter.size;
    layout.tableOffset = layout.counterOffset + counter.size;
    layout.tableSize = table.size;
    layout.size = layout.tableOffset + table.size;
    return layout;
}

StateHeader ThisBuildHeader() {
    const StateLayout layout = ThisBuildLayout();
    StateHeader header{};
    header.magic = kStateMagic;
    header.version = kStateLayoutVersion;
    header.slotCount = kClientSlots;
    header.slotSize = sizeof(ClientSlot);
    header.counterOffset = layout.counterOffset;
    header.tableOffset = layout.tableOffset;
    header.size = layout.size;
    return header;
}

int CheckStateImage(const unsigned char* image, std::size_t size, ImageVerdict& verdict) {
    verdict = ImageVerdict{};
    if (size < sizeof(StateHeader)) {
        return Refuse(verdict, "it is %zu bytes, too short for a header", size);
    }
    StateHeader header{};
    std::memcpy(&header, image, sizeof header);
    if (header.magic != kStateMagic) {
        return Refuse(verdict, "it does not start with the table's mark");
    }
    if (header.version != kStateLayoutVersion) {
        return Refuse(verdict, "its layout is version %u, and this build knows version %u", header.version,
                      kStateLayoutVersion);
    }
    const StateHeader expected = ThisBuildHeader();
    if (header.size != size || size != expected.size) {
        return Refuse(verdict, "it is %zu bytes and its header says %llu, where this build's is %llu bytes", size,
                      static_cast<unsigned long long>(header.size), static_cast<unsigned long long>(expected.size));
    }
    if (header.slotCount != expected.slotCount || header.slotSize != expected.slotSize) {
        return Refuse(verdict, "it has %u slots of %u bytes, where this build has %u of %u", header.slotCount,
                      header.slotSize, expected.slotCount, expected.slotSize);
    }
    if (header.counterOffset != expected.counterOffset || header.tableOffset != expected.tableOffset) {
        return Refuse(verdict, "its parts are not where this build puts them");
    }

    const unsigned char* slots = image + header.tableOffset;
    for (int i = 0; i < kClientSlots; ++i) {
        const unsigned char* slot = slots + static_cast<std::size_t>(i) * sizeof(ClientSlot);
        const unsigned char inUse = slot[offsetof(ClientSlot, inUse)];
        if (inUse > 1) {
            return Refuse(verdict, "slot %d has the in-use flag %u, not 0 or 1", i, inUse);
        }
        if (inUse == 0) {
            continue;
        }
        if (std::memchr(slot + offsetof(ClientSlot, name), '\0', kNameSize) == nullptr) {
            return Refuse(verdict, "the name in slot %d does not end within its %zu bytes", i, kNameSize);
        }
        if (std::memchr(slot + offsetof(ClientSlot, note), '\0', kNoteSize) == nullptr) {
            return Refuse(verdict, "the note in slot %d does not end within its %zu bytes", i, kNoteSize);
        }
        Ipv4Address address = 0;
        std::memcpy(&address, slot + offsetof(ClientSlot, address), sizeof address);
        for (int j = 0; j < i; ++j) {
            const unsigned char* other = slots + static_cast<std::size_t>(j) * sizeof(ClientSlot);
            Ipv4Address otherAddress = 0;
            std::memcpy(&otherAddress, other + offsetof(ClientSlot, address), sizeof otherAddress);
            if (other[offsetof(ClientSlot, inUse)] == 1 && otherAddress == address) {
                return Refuse(verdict, "slots %d and %d hold the same address", j, i);
            }
        }
        ++verdict.members;
    }
    std::memcpy(&verdict.packetId, image + header.counterOffset, sizeof verdict.packetId);
    return 0;
}

}  // namespace tolvane
