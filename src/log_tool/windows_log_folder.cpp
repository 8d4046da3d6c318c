#include "log_tool/windows_log_folder.h"

#include <dirent.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace tolvane {
namespace {

// "server.N.log", N from 1 to 999 without a leading zero; 0 for any other name.
unsigned RotatedNumber(std::string_view name) {
    constexpr std::string_view kStart = "server.";
    constexpr std::string_view kEnd = ".log";
    if (name.size() <= kStart.size() + kEnd.size() || name.size() > kStart.size() + 3 + kEnd.size() ||
        name.substr(0, kStart.size()) != kStart || name.substr(name.size() - kEnd.size()) != kEnd ||
        name[kStart.size()] == '0') {
        return 0;
    }
    unsigned number = 0;
    for (const char c : name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size())) {
        if (c < '0' || c > '9') {
            return 0;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number;
}

}  // namespace

std::size_t ListWindowsLogFolder(const std::string& folder, std::vector<std::string>& files) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    // At most 100 files (the service's LogFiles), so a list of them is small.
    std::vector<std::pair<unsigned, std::string>> rotated;
    bool current = false;
    // readdir_r is deprecated, and one thread reads this folder.
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "server.log") {
            current = true;
        } else if (const unsigned number = RotatedNumber(name); number != 0) {
            rotated.emplace_back(number, name);
        }
    }
    closedir(dir);
    std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [number, name] : rotated) {
        files.push_back(folder);
        files.back() += '/';
        files.back() += name;
    }
    if (current) {
        files.push_back(folder);
        files.back() += "/server.log";
    }
    return rotated.size() + (current ? 1 : 0);
}

}  // namespace tolvane
