#include "relay/client_table.h"

#include <algorithm>
#include <atomic>

namespace tolvane {
namespace {

struct alignas(kSharedPageAlignment) TablePages {
    ClientTableArray slots{};
};

TablePages tablePages;

}  // namespace

ClientTableArray& ClientTable = tablePages.slots;

SharedRegion ClientTableRegion() { return {&tablePages, sizeof tablePages}; }

int FindClient(Ipv4Address address) {
    for (int i = 0; i < kClientSlots; ++i) {
        const ClientSlot& slot = ClientTable[static_cast<std::size_t>(i)];
        if (slot.inUse && slot.address == address) {
            return i;
        }
    }
    return -1;
}

int AddClient(Ipv4Address address, std::string_view name) {
    for (int i = 0; i < kClientSlots; ++i) {
        ClientSlot& slot = ClientTable[static_cast<std::size_t>(i)];
        if (!slot.inUse) {
            const std::size_t length = std::min(name.size(), slot.name.size() - 1);
            slot.address = address;
            name.copy(slot.name.data(), length);
            slot.name[length] = '\0';
            slot.bounces = 0;
            slot.firstBounceAt = 0;
            slot.lastBounceAt = 0;
            // The compiler must not move the mark before the address and
            // name: the pages may outlive this process at any instruction.
            std::atomic_signal_fence(std::memory_order_release);
            slot.inUse = true;
            return i;
        }
    }
    return -1;
}

void NoteHeard(int index, std::string_view note, std::int64_t now) {
    if (index < 0 || index >= kClientSlots) {
        return;
    }
    ClientSlot& slot = ClientTable[static_cast<std::size_t>(index)];
    // The last byte stays a NUL whatever is cut short here, so even a note
    // half written when the process was killed is a string.
    const std::size_t length = std::min(note.size(), slot.note.size() - 1);
    note.copy(slot.note.data(), length);
    slot.note[length] = '\0';
    slot.heardAt = now;
}

int CountClients() {
    int inUse = 0;
    for (const ClientSlot& slot : ClientTable) {
        inUse += slot.inUse ? 1 : 0;
    }
    return inUse;
}

void FreeClient(int index) {
    if (index >= 0 && index < kClientSlots) {
        ClientTable[static_cast<std::size_t>(index)].inUse = false;
    }
}

}  // namespace tolvane
