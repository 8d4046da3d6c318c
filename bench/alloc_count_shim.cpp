// Preloaded into the server by the relay benchmark: counts heap allocations.
// SIGUSR1 appends the count so far to the file named by TOLVANE_ALLOC_REPORT.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

// Replaces malloc, calloc and realloc with versions that bump one shared counter and forward to
// glibc's own entry points, while a signal handler set at load time writes the counter out. Frees
// are not tracked, so the figure is calls made, not blocks live.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);

namespace {

// Relaxed increments suffice, since no other data is published through the counter.
std::atomic<unsigned long> allocations{0};

void Report(int /*signal*/) {
    const char* path = std::getenv("TOLVANE_ALLOC_REPORT");
    if (path == nullptr) {
        return;
    }
    char text[32];
    int length = 0;
    unsigned long value = allocations.load();
    char digits[24];
    int count = 0;
    // Formatted by hand because stdio is not async-signal-safe. Digits come out lowest first, so
    // 120 is stored as 0, 2, 1 and reversed below; do-while makes zero print "0".
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        text[length++] = digits[--count];
    }
    text[length++] = '\n';
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        (void)write(fd, text, static_cast<std::size_t>(length));
        close(fd);
    }
}

// Runs at load; until then SIGUSR1 would terminate the process.
[[gnu::constructor]] void Install() { (void)signal(SIGUSR1, Report); }

}  // namespace

extern "C" void* malloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {  // NOLINT(readability-inconsistent-declaration-parameter-name)
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* pointer, std::size_t size) {  // NOLINT(readability-inconsistent-declaration-parameter-name)
    // Counts every call, even one that resizes in place or fails.
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
