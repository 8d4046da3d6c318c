#include "service/state_image.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "net/packet_id_counter.h"
#include "relay/client_table.h"
#include "service/state_tag.h"

namespace tolvane {
namespace {

// The slot as version 4 lays it out (versions 2 and 3 ended at the in-use
// flag, 152 bytes; version 1 had no note and no time). A change here is a
// new layout version.
static_assert(sizeof(ClientSlot) == 168 && offsetof(ClientSlot, address) == 0 &&
                  offsetof(ClientSlot, name) == 4 && offsetof(ClientSlot, note) == 68 &&
                  offsetof(ClientSlot, heardAt) == 136 && offsetof(ClientSlot, inUse) == 144 &&
                  offsetof(ClientSlot, bounces) == 148 && offsetof(ClientSlot, firstBounceAt) == 152 &&
                  offsetof(ClientSlot, lastBounceAt) == 160 && sizeof(bool) == 1,
              "the client slot changed its layout: raise kStateLayoutVersion and update this check");
static_assert(sizeof(StateHeader) == 64 && sizeof(StateHeader) <= kSharedPageAlignment);

// The header's part that every version shares.
constexpr std::size_t kCommonHeaderSize = offsetof(StateHeader, tag);

// Where a slot's fields lie.
struct SlotFields {
    std::size_t size;
    std::size_t address;
    std::size_t name;
    std::size_t nameSize;
    std::size_t note;
    std::size_t noteSize;
    std::size_t heardAt;
    std::size_t inUse;
    // From version 4 on: the undelivered notices' count and times; all 0
    // for a layout without them.
    std::size_t bounces;
    std::size_t firstBounceAt;
    std::size_t lastBounceAt;
};

// Where an image of one layout version puts everything, in that version's
// own numbers.
struct ReadLayout {
    std::uint32_t version;
    std::uint64_t tag;  // 0: a layout whose header has no tag and no port
    std::size_t counterOffset;
    std::size_t tableOffset;
    std::size_t size;
    std::uint32_t slotCount;
    SlotFields slot;
};

// Every layout this build reads, this build's own among them, each in the
// numbers of the release that wrote it: they must not follow this build's.
// Those releases kept their table only under systemd, on Linux (64 KiB page
// alignment). Release 1.0.1 wrote version 2; release 1.1.0 version 3;
// release 1.2.0 version 4 (each member's undelivered notices), which this
// build writes too.
//
// To add a field to the slot (or change one): add it to ClientSlot, raise
// kStateLayoutVersion, give the field its line in kImageFields (state_tag.h,
// which gives the layout its new tag), update the check of the slot's layout at the top of this file, and
// list the new version here with its numbers. The earlier versions stay
// listed as they are. An image of an earlier version is carried over
// (CarryOverStateImage) field by field into a table that starts empty, so a
// field an earlier layout lacks keeps its initial value there; give such a
// field an entry in SlotFields, 0 for the layouts that lack it, if it is to
// be checked or carried over. The header already says how large a slot is
// (slotSize) and where the table starts. Last, add a golden image of the new
// version (tests/golden/README.md).
constexpr std::array<ReadLayout, 3> kWrittenLayouts = {{
    {2, 0, 65536, 131072, 196608, 255, {152, 0, 4, 64, 68, 64, 136, 144, 0, 0, 0}},
    {3, 0xe970142c99c894e4ULL, 65536, 131072, 196608, 255, {152, 0, 4, 64, 68, 64, 136, 144, 0, 0, 0}},
    {4, 0x9314d44dbc10eca7ULL, 65536, 131072, 196608, 255, {168, 0, 4, 64, 68, 64, 136, 144, 148, 152, 160}},
}};
#ifdef __linux__
constexpr bool kReadsWrittenLayouts = true;
#else
constexpr bool kReadsWrittenLayouts = false;
#endif

ReadLayout ThisBuildReadLayout() {
    const StateLayout layout = ThisBuildLayout();
    return {kStateLayoutVersion,
            kStateTag,
            layout.counterOffset,
            layout.tableOffset,
            layout.size,
            kClientSlots,
            {sizeof(ClientSlot), offsetof(ClientSlot, address), offsetof(ClientSlot, name), sizeof(ClientSlot::name),
             offsetof(ClientSlot, note), sizeof(ClientSlot::note), offsetof(ClientSlot, heardAt),
             offsetof(ClientSlot, inUse), offsetof(ClientSlot, bounces), offsetof(ClientSlot, firstBounceAt),
             offsetof(ClientSlot, lastBounceAt)}};
}

// The layout of `version`, or false for one this build cannot read. This
// build's own is taken from the code, so that its images map over the
// table; the written-down numbers of the same version must agree with it
// (ThisBuildLayoutIsWrittenDown).
bool LayoutOfVersion(std::uint32_t version, ReadLayout& layout) {
    if (version == kStateLayoutVersion) {
        layout = ThisBuildReadLayout();
        return true;
    }
    for (const ReadLayout& written : kWrittenLayouts) {
        if (kReadsWrittenLayouts && written.version == version) {
            layout = written;
            return true;
        }
    }
    return false;
}

template <typename T>
T Read(const unsigned char* at) {
    T value{};
    std::memcpy(&value, at, sizeof value);
    return value;
}

int CheckHeader(const StateHeader& header, std::size_t size, const ReadLayout& layout, ImageVerdict& verdict) {
    if (header.size != size || size != layout.size) {
        return RefuseImage(verdict, "it is %zu bytes and its header says %llu, where an image of version %u is %zu bytes",
                      size, static_cast<unsigned long long>(header.size), layout.version, layout.size);
    }
    if (header.slotCount != layout.slotCount || header.slotSize != layout.slot.size) {
        return RefuseImage(verdict, "it has %u slots of %u bytes, where version %u has %u of %zu", header.slotCount,
                      header.slotSize, layout.version, layout.slotCount, layout.slot.size);
    }
    if (header.counterOffset != layout.counterOffset || header.tableOffset != layout.tableOffset) {
        return RefuseImage(verdict, "its parts are not where version %u puts them", layout.version);
    }
    if (header.reserved != 0) {
        return RefuseImage(verdict, "its header's reserved field is %u, not 0", header.reserved);
    }
    if (layout.tag == 0) {
        return 0;
    }
    if (header.tag != layout.tag) {
        return RefuseImage(verdict, "its tag is %016llx, where version %u's is %016llx: its fields mean something else",
                      static_cast<unsigned long long>(header.tag), layout.version,
                      static_cast<unsigned long long>(layout.tag));
    }
    for (const std::uint8_t byte : header.unused) {
        if (byte != 0) {
            return RefuseImage(verdict, "its header's unused bytes are not 0");
        }
    }
    return 0;
}

int CheckSlots(const unsigned char* image, const ReadLayout& layout, std::int64_t now, ImageVerdict& verdict) {
    const SlotFields& f = layout.slot;
    const unsigned char* slots = image + layout.tableOffset;
    for (std::uint32_t i = 0; i < layout.slotCount; ++i) {
        const unsigned char* slot = slots + static_cast<std::size_t>(i) * f.size;
        const unsigned char inUse = slot[f.inUse];
        if (inUse > 1) {
            return RefuseImage(verdict, "slot %u has the in-use flag %u, not 0 or 1", i, inUse);
        }
        if (inUse == 0) {
            continue;
        }
        if (std::memchr(slot + f.name, '\0', f.nameSize) == nullptr) {
            return RefuseImage(verdict, "the name in slot %u does not end within its %zu bytes", i, f.nameSize);
        }
        if (std::memchr(slot + f.note, '\0', f.noteSize) == nullptr) {
            return RefuseImage(verdict, "the note in slot %u does not end within its %zu bytes", i, f.noteSize);
        }
        const auto heardAt = Read<std::int64_t>(slot + f.heardAt);
        if (heardAt < 0 || heardAt > now) {
            return RefuseImage(verdict, "the member in slot %u was last heard at %lld ms, outside 0 to now (%lld ms)", i,
                          static_cast<long long>(heardAt), static_cast<long long>(now));
        }
        if (f.bounces != 0 && Read<std::uint32_t>(slot + f.bounces) != 0) {
            const auto first = Read<std::int64_t>(slot + f.firstBounceAt);
            const auto last = Read<std::int64_t>(slot + f.lastBounceAt);
            if (first < 0 || first > last || last > now) {
                return RefuseImage(verdict, "the member in slot %u has bounces from %lld to %lld ms, not within 0 to now (%lld ms)",
                                   i, static_cast<long long>(first), static_cast<long long>(last),
                                   static_cast<long long>(now));
            }
        }
        const auto address = Read<Ipv4Address>(slot + f.address);
        for (std::uint32_t j = 0; j < i; ++j) {
            const unsigned char* other = slots + static_cast<std::size_t>(j) * f.size;
            if (other[f.inUse] == 1 && Read<Ipv4Address>(other + f.address) == address) {
                return RefuseImage(verdict, "slots %u and %u hold the same address", j, i);
            }
        }
        ++verdict.members;
    }
    return 0;
}

}  // namespace

int RefuseImage(ImageVerdict& verdict, const char* reason) {
    (void)std::snprintf(verdict.reason.data(), verdict.reason.size(), "%s", reason);
    return -1;
}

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

StateHeader ThisBuildHeader(std::uint16_t port) {
    const StateLayout layout = ThisBuildLayout();
    StateHeader header{};
    header.magic = kStateMagic;
    header.version = kStateLayoutVersion;
    header.slotCount = kClientSlots;
    header.slotSize = sizeof(ClientSlot);
    header.counterOffset = layout.counterOffset;
    header.tableOffset = layout.tableOffset;
    header.size = layout.size;
    header.tag = kStateTag;
    header.port = port;
    return header;
}

bool ReadableImageSize(std::size_t size) {
    if (size == ThisBuildLayout().size) {
        return true;
    }
    return kReadsWrittenLayouts && std::any_of(kWrittenLayouts.begin(), kWrittenLayouts.end(),
                                               [size](const ReadLayout& written) { return written.size == size; });
}

bool ThisBuildLayoutIsWrittenDown() {
    const ReadLayout own = ThisBuildReadLayout();
    for (const ReadLayout& w : kWrittenLayouts) {
        if (w.version == own.version) {
            const SlotFields& a = w.slot;
            const SlotFields& b = own.slot;
            return w.tag == own.tag && w.counterOffset == own.counterOffset && w.tableOffset == own.tableOffset &&
                   w.size == own.size && w.slotCount == own.slotCount && a.size == b.size &&
                   a.address == b.address && a.name == b.name && a.nameSize == b.nameSize && a.note == b.note &&
                   a.noteSize == b.noteSize && a.heardAt == b.heardAt && a.inUse == b.inUse &&
                   a.bounces == b.bounces && a.firstBounceAt == b.firstBounceAt && a.lastBounceAt == b.lastBounceAt;
        }
    }
    return false;
}

int CheckStateImage(const unsigned char* image, std::size_t size, const ImageContext& context,
                    ImageVerdict& verdict) {
    verdict = ImageVerdict{};
    if (size < sizeof(StateHeader)) {
        return RefuseImage(verdict, "it is %zu bytes, too short for a header", size);
    }
    StateHeader header{};
    std::memcpy(&header, image, sizeof header);
    if (header.magic != kStateMagic) {
        return RefuseImage(verdict, "it does not start with the table's mark");
    }
    ReadLayout layout{};
    if (!LayoutOfVersion(header.version, layout)) {
        return RefuseImage(verdict, "its layout is version %u, and this build reads versions %u to %u", header.version,
                      kEarliestReadableVersion, kStateLayoutVersion);
    }
    if (layout.tag == 0) {
        std::memset(reinterpret_cast<unsigned char*>(&header) + kCommonHeaderSize, 0,
                    sizeof header - kCommonHeaderSize);
    }
    if (CheckHeader(header, size, layout, verdict) != 0 || CheckSlots(image, layout, context.now, verdict) != 0) {
        verdict.members = 0;
        return -1;
    }
    const std::uint16_t imagePort = layout.tag != 0 ? header.port : context.keptSocketPort;
    if (imagePort != 0 && imagePort != context.port) {
        verdict.members = 0;
        verdict.earlierPort = imagePort;
        return RefuseImage(verdict, "the port changed from %u to %u", static_cast<unsigned>(imagePort),
                      static_cast<unsigned>(context.port));
    }
    verdict.version = header.version;
    verdict.packetId = Read<std::uint16_t>(image + layout.counterOffset);
    return 0;
}

void CarryOverStateImage(const unsigned char* image, const ImageVerdict& verdict) {
    ReadLayout layout{};
    if (!LayoutOfVersion(verdict.version, layout) || layout.slotCount > kClientSlots) {
        return;
    }
    const SlotFields& f = layout.slot;
    for (std::uint32_t i = 0; i < layout.slotCount; ++i) {
        const unsigned char* from = image + layout.tableOffset + static_cast<std::size_t>(i) * f.size;
        if (from[f.inUse] != 1) {
            continue;
        }
        ClientSlot& slot = ClientTable[i];
        slot.address = Read<Ipv4Address>(from + f.address);
        // Both end within their fields: the check saw to it.
        std::memcpy(slot.name.data(), from + f.name, std::min(f.nameSize, slot.name.size()));
        slot.name.back() = '\0';
        std::memcpy(slot.note.data(), from + f.note, std::min(f.noteSize, slot.note.size()));
        slot.note.back() = '\0';
        slot.heardAt = Read<std::int64_t>(from + f.heardAt);
        // A layout without the marks carries none over: the slot's own are 0.
        if (f.bounces != 0) {
            slot.bounces = Read<std::uint32_t>(from + f.bounces);
            slot.firstBounceAt = Read<std::int64_t>(from + f.firstBounceAt);
            slot.lastBounceAt = Read<std::int64_t>(from + f.lastBounceAt);
        }
        std::atomic_signal_fence(std::memory_order_release);
        slot.inUse = true;
    }
    PacketIdCounter = Read<std::uint16_t>(image + layout.counterOffset);
}

}  // namespace tolvane
