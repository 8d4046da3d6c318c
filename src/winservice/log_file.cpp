#include "winservice/log_file.h"

#include <windows.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <array>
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

void WriteLogFile(std::string_view bytes) {
    if (fileSize != 0 && fileSize + bytes.size() > limitBytes) {
        Rotate();
    }
    if (file == INVALID_HANDLE_VALUE && OpenCurrent() != 0) {
        return;  // nowhere to write; the next pass tries again
    }
    // A log write that fails has nowhere to be reported; what was written
    // stays, and is not written again.
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x40000000U ? 0x40000000U : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) {
            return;
        }
        fileSize += written;
        bytes.remove_prefix(written);
    }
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
