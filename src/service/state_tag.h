// What each field of the kept state image means, written down field by
// field, and the tag derived from it that every image of this layout carries
// in its header. A build that lays out a field elsewhere, or reads one
// otherwise, has another tag, so it refuses an image it would misread rather
// than adopt it. Changing a field, or what it means, therefore means a new
// layout version and a way to carry the previous one over (state_image.cpp).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/client_table.h"
#include "service/state_header.h"

namespace tolvane {

struct ImageField {
    std::string_view part;  // "header", "counter" (from the counter's offset) or "slot" (from its slot's start)
    std::string_view name;
    std::size_t offset;
    std::size_t size;
    std::string_view meaning;
};

// NOLINTBEGIN(cppcoreguidelines-pro-type-member-init): offsetof needs the types whole
inline constexpr std::array<ImageField, 21> kImageFields = {{
    {"image", "numbers", 0, 0,
     std::endian::native == std::endian::little ? "every number in little-endian byte order"
                                                : "every number in big-endian byte order"},
    {"header", "magic", offsetof(StateHeader, magic), sizeof(StateHeader::magic), "the 8 bytes TOLVSTAT"},
    {"header", "version", offsetof(StateHeader, version), sizeof(StateHeader::version), "the layout's version"},
    {"header", "slotCount", offsetof(StateHeader, slotCount), sizeof(StateHeader::slotCount),
     "how many slots the table has"},
    {"header", "slotSize", offsetof(StateHeader, slotSize), sizeof(StateHeader::slotSize), "the bytes of one slot"},
    {"header", "reserved", offsetof(StateHeader, reserved), sizeof(StateHeader::reserved), "zero"},
    {"header", "counterOffset", offsetof(StateHeader, counterOffset), sizeof(StateHeader::counterOffset),
     "where the counter starts, in bytes from the file's start"},
    {"header", "tableOffset", offsetof(StateHeader, tableOffset), sizeof(StateHeader::tableOffset),
     "where slot 0 starts, in bytes from the file's start; the slots follow one another"},
    {"header", "size", offsetof(StateHeader, size), sizeof(StateHeader::size), "the file's size in bytes"},
    {"header", "tag", offsetof(StateHeader, tag), sizeof(StateHeader::tag),
     "this tag: 64-bit FNV-1a over these fields"},
    {"header", "port", offsetof(StateHeader, port), sizeof(StateHeader::port),
     "the UDP port the server served, where its members joined"},
    {"header", "unused", offsetof(StateHeader, unused), sizeof(StateHeader::unused), "zero"},
    {"counter", "packetId", 0, sizeof(std::uint16_t),
     "the Packet-Id of the next notice sent; every send attempt takes one, modulo 65536"},
    {"slot", "address", offsetof(ClientSlot, address), sizeof(ClientSlot::address),
     "the member's IPv4 address, in network byte order: its key"},
    {"slot", "name", offsetof(ClientSlot, name), sizeof(ClientSlot::name),
     "the name of its first join, at most 63 bytes and a NUL"},
    {"slot", "note", offsetof(ClientSlot, note), sizeof(ClientSlot::note),
     "the absence note it last announced, at most 63 bytes and a NUL"},
    {"slot", "heardAt", offsetof(ClientSlot, heardAt), sizeof(ClientSlot::heardAt),
     "when it was last heard from (a join or a change), in signed milliseconds of the machine's monotonic clock"},
    {"slot", "inUse", offsetof(ClientSlot, inUse), sizeof(ClientSlot::inUse),
     "1 for a member, 0 for a free slot, whose other fields mean nothing"},
    {"slot", "bounces", offsetof(ClientSlot, bounces), sizeof(ClientSlot::bounces),
     "the notices to it that did not arrive (bounced, or passed over) since it was last heard from"},
    {"slot", "firstBounceAt", offsetof(ClientSlot, firstBounceAt), sizeof(ClientSlot::firstBounceAt),
     "when the first of them was, in signed milliseconds of the machine's monotonic clock; meaningless at 0 bounces"},
    {"slot", "lastBounceAt", offsetof(ClientSlot, lastBounceAt), sizeof(ClientSlot::lastBounceAt),
     "when the last of them was, as firstBounceAt, and not before it"},
}};
// NOLINTEND(cppcoreguidelines-pro-type-member-init)

// 64-bit FNV-1a over each field's part, name, offset, size and meaning.
constexpr std::uint64_t TagOf(const std::array<ImageField, kImageFields.size()>& fields) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto mixByte = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    };
    const auto mixText = [&mixByte](std::string_view text) {
        for (const char c : text) {
            mixByte(static_cast<unsigned char>(c));
        }
        mixByte(0);
    };
    const auto mixNumber = [&mixByte](std::uint64_t number) {
        for (int i = 0; i < 8; ++i) {
            mixByte(static_cast<unsigned char>(number >> (8 * i)));
        }
    };
    for (const ImageField& field : fields) {
        mixText(field.part);
        mixText(field.name);
        mixNumber(field.offset);
        mixNumber(field.size);
        mixText(field.meaning);
    }
    return hash;
}

inline constexpr std::uint64_t kStateTag = TagOf(kImageFields);

}  // namespace tolvane
