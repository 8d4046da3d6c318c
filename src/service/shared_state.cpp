#include "service/shared_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/packet_id_counter.h"
#include "relay/client_table.h"

namespace tolvane {
namespace {

// Maps part of the file over a region of the state's own pages, in place of
// them: the mapping lasts as long as the process.
int MapOver(const SharedRegion& region, int descriptor, std::size_t offset) {
    void* mapped = mmap(region.start, region.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, descriptor,
                        static_cast<off_t>(offset));
    // cppcheck-suppress memleak ; the mapping is the state's storage for good
    return mapped == region.start ? 0 : -1;
}

// Maps the file's two state parts over the pages that hold them in memory.
int MapOverState(int descriptor, const StateLayout& layout) {
    if (MapOver(PacketIdCounterRegion(), descriptor, layout.counterOffset) != 0) {
        return -1;
    }
    return MapOver(ClientTableRegion(), descriptor, layout.tableOffset);
}

bool PagesFit() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 && kSharedPageAlignment % static_cast<std::size_t>(page) == 0;
}

// Without the size seals, whoever else holds the file could shrink it under
// the mapping (the next access to the lost pages is a SIGBUS); without the
// seal on seals, seal its writes.
int CheckSeals(int descriptor, ImageVerdict& verdict) {
    const int seals = fcntl(descriptor, F_GET_SEALS);
    if (seals < 0) {
        return RefuseImage(verdict, "it cannot be sealed: %s", std::strerror(errno));
    }
    const int wanted = StateFileSeals();
    if ((seals & wanted) != wanted || (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) {
        return RefuseImage(verdict, "it is not sealed as the server seals its own (seals %#x, where it needs %#x)",
                      static_cast<unsigned>(seals), static_cast<unsigned>(wanted));
    }
    return 0;
}

}  // namespace

int StateFileSeals() { return F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL; }

int CreateSharedState(std::uint16_t port) {
    if (!PagesFit()) {
        errno = EINVAL;
        return -1;
    }
    const StateLayout layout = ThisBuildLayout();
    const int descriptor = memfd_create("tolvane-state", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0) {
        return -1;
    }
    const StateHeader header = ThisBuildHeader(port);
    if (ftruncate(descriptor, static_cast<off_t>(layout.size)) != 0 ||
        pwrite(descriptor, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        fcntl(descriptor, F_ADD_SEALS, StateFileSeals()) != 0 || MapOverState(descriptor, layout) != 0) {
        const int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

int AdoptSharedState(int descriptor, const ImageContext& context, ImageVerdict& verdict) {
    verdict = ImageVerdict{};
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return RefuseImage(verdict, "it is not a memory file");
    }
    if (CheckSeals(descriptor, verdict) != 0) {
        return -1;
    }
    // Sealed, its size can no longer change.
    const auto size = static_cast<std::size_t>(status.st_size);
    if (!ReadableImageSize(size)) {
        return RefuseImage(verdict, "it is %zu bytes, where this build's is %zu", size, ThisBuildLayout().size);
    }
    if (!PagesFit()) {
        return RefuseImage(verdict, "this system's memory pages do not fit");
    }
    // Read through a mapping of its own first: nothing of it reaches the
    // server's state before the whole image has passed.
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
        return RefuseImage(verdict, "it cannot be mapped: %s", std::strerror(errno));
    }
    const auto* image = static_cast<const unsigned char*>(mapped);
    if (CheckStateImage(image, size, context, verdict) != 0) {
        munmap(mapped, size);
        return -1;
    }
    int adopted = descriptor;
    if (verdict.version == kStateLayoutVersion) {
        if (MapOverState(descriptor, ThisBuildLayout()) != 0) {
            adopted = RefuseImage(verdict, "it cannot be mapped: %s", std::strerror(errno));
        }
    } else {
        // The earlier file stays as it is until the new one has taken its
        // place in the store: a run that fails before then leaves it there.
        adopted = CreateSharedState(context.port);
        if (adopted < 0) {
            (void)RefuseImage(verdict, "no file of this build's layout can be made for it: %s", std::strerror(errno));
        } else {
            CarryOverStateImage(image, verdict);
        }
    }
    munmap(mapped, size);
    return adopted;
}

}  // namespace tolvane
