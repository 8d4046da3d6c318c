#include "service/socket_filters.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tolvane {
namespace {

// The four properties, each on a line; a longer text is no file of ours.
constexpr std::size_t kMaxFilters = std::size_t{16} * 1024;

struct FiltersText {
    std::array<char, kMaxFilters> bytes{};
    std::size_t length = 0;
    [[nodiscard]] std::string_view View() const { return {bytes.data(), length}; }
};

// The runtime folder's file `name` into `path`; false without the folder.
bool PathOf(const char* name, std::array<char, 4096>& path) {
    const char* folder = std::getenv("RUNTIME_DIRECTORY");
    if (folder == nullptr || *folder == '\0') {
        return false;
    }
    const int length = std::snprintf(path.data(), path.size(), "%s/%s", folder, name);
    return length > 0 && static_cast<std::size_t>(length) < path.size();
}

// 0 with the whole file in `out`, or -1 (missing, unreadable, too long).
int ReadFilters(const char* name, FiltersText& out) {
    std::array<char, 4096> path{};
    if (!PathOf(name, path)) {
        return -1;
    }
    const int file = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    out.length = 0;
    for (;;) {
        const ssize_t count = read(file, out.bytes.data() + out.length, out.bytes.size() - out.length);
        if (count < 0) {
            close(file);
            return -1;
        }
        if (count == 0) {
            break;
        }
        out.length += static_cast<std::size_t>(count);
        if (out.length == out.bytes.size()) {
            close(file);
            return -1;
        }
    }
    close(file);
    return 0;
}

// Whether a property line ("IPAddressDeny=...") has a value.
bool AnyFilter(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos && equals + 1 < line.size()) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return false;
}

// Appends `text` at `at` in `out` of `size` bytes, cut to fit, NUL-ended.
void Append(char* out, std::size_t size, std::size_t& at, std::string_view text) {
    const std::size_t room = size - 1 - std::min(at, size - 1);
    const std::size_t count = std::min(room, text.size());
    std::memcpy(out + at, text.data(), count);
    at += count;
    out[at] = '\0';
}

// The properties that have a value, "IPAddressDeny=any; ...", or "none".
void Describe(std::string_view text, char* out, std::size_t size, std::size_t& at) {
    bool any = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos && equals + 1 < line.size()) {
            Append(out, size, at, any ? "; " : "");
            Append(out, size, at, line);
            any = true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    if (!any) {
        Append(out, size, at, "none");
    }
}

FiltersText now;
FiltersText ofSocket;

}  // namespace

bool KeptSocketFiltersChanged(char* why, std::size_t size) {
    if (ReadFilters("filters-now", now) != 0) {
        return false;
    }
    const bool known = ReadFilters("filters-of-socket", ofSocket) == 0;
    if (known ? ofSocket.View() == now.View() : !AnyFilter(now.View())) {
        return false;
    }
    std::size_t at = 0;
    if (known) {
        Describe(ofSocket.View(), why, size, at);
    } else {
        Append(why, size, at, "not known");
    }
    Append(why, size, at, " then, ");
    Describe(now.View(), why, size, at);
    Append(why, size, at, " now");
    return true;
}

void NoteSocketFilters() {
    std::array<char, 4096> path{};
    std::array<char, 4096> fresh{};
    if (!PathOf("filters-of-socket", path) || !PathOf("filters-of-socket.new", fresh)) {
        return;
    }
    if (ReadFilters("filters-now", now) != 0) {
        // Nothing to tell by: the next start can compare nothing either.
        (void)unlink(path.data());
        return;
    }
    const int file = open(fresh.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) {
        (void)std::fprintf(stderr, "cannot note the socket's IP address filters: %s\n", std::strerror(errno));
        return;
    }
    const bool whole = write(file, now.bytes.data(), now.length) == static_cast<ssize_t>(now.length);
    if (close(file) != 0 || !whole || rename(fresh.data(), path.data()) != 0) {
        (void)unlink(fresh.data());
        (void)unlink(path.data());
    }
}

}  // namespace tolvane
