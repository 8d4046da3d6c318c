#include "winservice/log_file.h"

#include <windows.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace tolvane {
namespace {

constexpr std::size_t kPathRoom = 512;
using Path = std::array<wchar_t, kPathRoom>;

Path folder{};
HANDLE file = INVALID_HANDLE_VALUE;
std::uint64_t fileSize = 0;
std::uint32_t limitBytes = 0;
std::uint32_t keptFiles = 0;
bool atLineStart = true;  // the next byte written begins a line, and gets a stamp

// A pass, its stamps put in, goes out through this in pieces.
std::array<char, 16384> stamped{};

// server.log for 0, server.N.log for N.
void FileName(std::uint32_t index, Path& out) {
    if (index == 0) {
        (void)std::swprintf(out.data(), out.size(), L"%ls\\server.log", folder.data());
    } else {
        (void)std::swprintf(out.data(), out.size(), L"%ls\\server.%u.log", folder.data(), index);
    }
}

// Made by the service, which runs as LocalSystem: only it and the
// administrators may write there; users may read.
int MakeFolder(const wchar_t* path) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)",
                                                             SDDL_REVISION_1, &descriptor, nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
    }
    const BOOL made = CreateDirectoryW(path, &attributes);
    const DWORD error = GetLastError();
    if (descriptor != nullptr) {
        (void)LocalFree(descriptor);
    }
    return made || error == ERROR_ALREADY_EXISTS ? 0 : -1;
}

int OpenCurrent() {
    Path name{};
    FileName(0, name);
    // A file left by a run that ended within a line would be continued
    // unstamped; every pass ends its last line, so a new file starts one.
    atLineStart = true;
    // Readers may open it, and it may be renamed under them.
    file = CreateFileW(name.data(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return -1;
    }
    LARGE_INTEGER size{};
    fileSize = GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    return 0;
}

// Moves the files one place on into the first free name, newest last, so
// that no rename replaces a file; only when every name is taken is the
// oldest file dropped to free one. The first rename that fails ends the
// rotation there: the files not yet moved stay as they were, the current
// one grows past its size, and the next pass tries again.
void Rotate() {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    Path from{};
    Path to{};
    std::uint32_t freeName = 1;
    for (; freeName < keptFiles; ++freeName) {
        FileName(freeName, to);
        if (GetFileAttributesW(to.data()) == INVALID_FILE_ATTRIBUTES) {
            break;
        }
    }
    bool moving = true;
    if (freeName == keptFiles) {
        freeName = keptFiles - 1;
        FileName(freeName, to);
        moving = DeleteFileW(to.data());
    }
    for (std::uint32_t index = freeName; moving && index > 0; --index) {
        FileName(index - 1, from);
        FileName(index, to);
        moving = MoveFileExW(from.data(), to.data(), MOVEFILE_WRITE_THROUGH);
    }
    (void)OpenCurrent();
}

// C:\ProgramData\Tolvane (as the system names it) into `folder`. 0, or -1 with the error.
int FindFolder(unsigned long& error) {
    PWSTR programData = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData);
    if (FAILED(found)) {
        CoTaskMemFree(programData);
        error = static_cast<unsigned long>(found);
        return -1;
    }
    // Room for the folder, a file name and its number.
    const bool fits = std::wcslen(programData) + 64 < folder.size();
    if (fits) {
        (void)std::swprintf(folder.data(), folder.size(), L"%ls\\Tolvane", programData);
    }
    CoTaskMemFree(programData);
    if (!fits) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    return 0;
}

}  // namespace

int OpenLogFile(std::uint32_t fileBytes, std::uint32_t files, unsigned long& error) {
    limitBytes = fileBytes;
    keptFiles = files;
    if (FindFolder(error) != 0) {
        return -1;
    }
    if (MakeFolder(folder.data()) != 0) {
        error = GetLastError();
        return -1;
    }
    (void)std::wcscat(folder.data(), L"\\log");
    if (MakeFolder(folder.data()) != 0 || OpenCurrent() != 0) {
        error = GetLastError();
        return -1;
    }
    return 0;
}

int RemoveLogFolder() {
    unsigned long error = 0;
    if (FindFolder(error) != 0) {
        return -1;
    }
    Path top = folder;
    (void)std::wcscat(folder.data(), L"\\log");
    Path name{};
    for (std::uint32_t index = 0; index <= kMostLogFiles; ++index) {
        FileName(index, name);
        (void)DeleteFileW(name.data());
    }
    // Each only when empty: what someone else put there stays.
    const bool log = RemoveDirectoryW(folder.data()) || GetLastError() == ERROR_FILE_NOT_FOUND;
    const bool ours = RemoveDirectoryW(top.data()) || GetLastError() == ERROR_FILE_NOT_FOUND;
    return log && ours ? 0 : -1;
}

namespace {

// Writes all of `bytes`; false once a write fails. A log write that fails
// has nowhere to be reported; what was written stays, and is not written
// again.
bool WriteAll(const char* bytes, std::size_t count) {
    while (count != 0) {
        const DWORD chunk = count > 0x40000000U ? 0x40000000U : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0) {
            return false;
        }
        fileSize += written;
        bytes += written;
        count -= written;
    }
    return true;
}

}  // namespace

void WriteLogFile(std::string_view bytes) {
    WriteStampedLogFile(bytes, NowNanoseconds());
}

void WriteStampedLogFile(std::string_view bytes, std::int64_t nanoseconds) {
    if (bytes.empty()) {
        return;
    }
    // Every line gets the stamp of the pass: its size decides the rotation.
    std::size_t starts = atLineStart ? 1 : 0;
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos && at + 1 < bytes.size();
         at = bytes.find('\n', at + 1)) {
        ++starts;
    }
    const std::uint64_t size = bytes.size() + starts * kLogStampBytes;
    if (fileSize != 0 && fileSize + size > limitBytes) {
        Rotate();
    }
    if (file == INVALID_HANDLE_VALUE && OpenCurrent() != 0) {
        return;  // nowhere to write; the next pass tries again
    }
    std::array<char, kLogStampBytes + 1> stamp{};
    FormatLogStamp(nanoseconds, stamp);
    std::size_t filled = 0;
    for (const char c : bytes) {
        if (filled + kLogStampBytes + 1 > stamped.size()) {
            if (!WriteAll(stamped.data(), filled)) {
                return;
            }
            filled = 0;
        }
        if (atLineStart) {
            std::memcpy(stamped.data() + filled, stamp.data(), kLogStampBytes);
            filled += kLogStampBytes;
        }
        stamped[filled++] = c;
        atLineStart = c == '\n';
    }
    (void)WriteAll(stamped.data(), filled);
}

void FormatLogStamp(std::int64_t nanoseconds, std::array<char, kLogStampBytes + 1>& out) {
    // TAI64N: 2^62 and TAI's seconds since 1970 (37 ahead of UTC's), then
    // the nanoseconds.
    constexpr std::int64_t kSecond = 1'000'000'000;
    const std::uint64_t seconds =
        (std::uint64_t{1} << 62) + 37U + static_cast<std::uint64_t>(nanoseconds / kSecond);
    (void)std::snprintf(out.data(), out.size(), "@%016llx%08lx ", static_cast<unsigned long long>(seconds),
                        static_cast<unsigned long>(nanoseconds % kSecond));
}

std::int64_t NowNanoseconds() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    // 100 ns ticks since 1601; none of ours comes before 1970.
    constexpr std::uint64_t k1970 = 116444736000000000ULL;
    return ticks > k1970 ? static_cast<std::int64_t>(ticks - k1970) * 100 : 0;
}

int RemoveSurplusLogFiles(std::uint32_t& removed, std::uint32_t& highest, unsigned long& error) {
    removed = 0;
    highest = 0;
    Path name{};
    int status = 0;
    for (std::uint32_t index = keptFiles; index <= kMostLogFiles; ++index) {
        FileName(index, name);
        if (DeleteFileW(name.data())) {
            ++removed;
            highest = index;
        } else if (const DWORD failed = GetLastError(); failed != ERROR_FILE_NOT_FOUND) {
            error = failed;
            status = -1;
        }
    }
    return status;
}

void CloseLogFile() {
    if (file != INVALID_HANDLE_VALUE) {
        (void)FlushFileBuffers(file);
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
}

const wchar_t* LogFolder() { return folder.data(); }

}  // namespace tolvane
