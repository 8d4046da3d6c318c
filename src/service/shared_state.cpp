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

}  // namespace

int CreateSharedState() {
    if (!PagesFit()) {
        errno = EINVAL;
        return -1;
    }
    const StateLayout layout = ThisBuildLayout();
    const int descriptor = memfd_create("tolvane-state", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0) {
        return -1;
    }
    const StateHeader header = ThisBuildHeader();
    // Its size is sealed, so that no one can shrink it under the mapping.
    if (ftruncate(descriptor, static_cast<off_t>(layout.size)) != 0 ||
        pwrite(descriptor, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        MapOverState(descriptor, layout) != 0) {
        const int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

int AdoptSharedState(int descriptor, ImageVerdict& verdict) {
    verdict = ImageVerdict{};
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        (void)std::snprintf(verdict.reason.data(), verdict.reason.size(), "it is not a memory file");
        return -1;
    }
    const StateLayout layout = ThisBuildLayout();
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size != layout.size) {
        (void)std::snprintf(verdict.reason.data(), verdict.reason.size(),
                            "it is %zu bytes, where this build's is %zu", size, layout.size);
        return -1;
    }
    if (!PagesFit()) {
        (void)std::snprintf(verdict.reason.data(), verdict.reason.size(), "this system's memory pages do not fit");
        return -1;
    }
    // Read through a mapping of its own first: nothing of it reaches the
    // server's state before the whole image has passed.
    void* image = mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
    if (image == MAP_FAILED) {
        (void)std::snprintf(verdict.reason.data(), verdict.reason.size(), "it cannot be mapped: %s",
                            std::strerror(errno));
        return -1;
    }
    const int checked = CheckStateImage(static_cast<const unsigned char*>(image), size, verdict);
    munmap(image, size);
    if (checked != 0) {
        return -1;
    }
    if (MapOverState(descriptor, layout) != 0) {
        (void)std::snprintf(verdict.reason.data(), verdict.reason.size(), "it cannot be mapped: %s",
                            std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace tolvane
