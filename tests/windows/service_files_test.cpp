// The Windows service's log file and settings, under Wine: the rotation
// keeps whole passes, in order, within its bound, and loses none while a
// reader holds a file it cannot move; the registry's values are read only
// when they are in range.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "winservice/log_file.h"
#include "winservice/service_settings.h"

namespace tolvane {
namespace {

std::wstring FolderFile(const wchar_t* name) { return std::wstring(LogFolder()) + L"\\" + name; }

std::string Read(const std::wstring& path) {
    std::string bytes;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr) {
        return bytes;
    }
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.append(chunk, got);
    }
    (void)std::fclose(file);
    return bytes;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The files, oldest first, as one text.
std::string WholeLog(std::uint32_t files) {
    std::string whole;
    for (std::uint32_t index = files - 1; index > 0; --index) {
        whole += Read(FolderFile((L"server." + std::to_wstring(index) + L".log").c_str()));
    }
    return whole + Read(FolderFile(L"server.log"));
}

std::string Pass(int number, std::size_t size) {
    std::string text = "<< pass " + std::to_string(number) + " ";
    text.resize(size - 1, 'x');
    return text + "\n";
}

class ServiceLogFileTest : public ::testing::Test {
protected:
    void SetUp() override { (void)RemoveLogFolder(); }
    void TearDown() override {
        CloseLogFile();
        EXPECT_EQ(RemoveLogFolder(), 0);
    }
};

TEST_F(ServiceLogFileTest, RotatesWholePassesWithinItsBoundAndDropsOnlyTheOldest) {
    unsigned long error = 0;
    ASSERT_EQ(OpenLogFile(100, 3, error), 0) << error;
    std::vector<std::string> passes;
    for (int number = 0; number < 20; ++number) {
        passes.push_back(Pass(number, 30));
        WriteLogFile(passes.back());
    }
    // A pass larger than a file goes whole into one of its own.
    passes.push_back(Pass(20, 250));
    WriteLogFile(passes.back());
    passes.push_back(Pass(21, 30));
    WriteLogFile(passes.back());

    EXPECT_FALSE(Exists(FolderFile(L"server.3.log")));
    EXPECT_EQ(Read(FolderFile(L"server.1.log")), passes[20]);
    EXPECT_EQ(Read(FolderFile(L"server.log")), passes[21]);
    // Three passes of 30 bytes fill a file of 100: 20 passes left two in the
    // current file, the older files (of passes 0 to 17) are gone.
    EXPECT_EQ(Read(FolderFile(L"server.2.log")), passes[18] + passes[19]);
}

TEST_F(ServiceLogFileTest, AFileHoldsAtMostItsBoundAndAnEmptyOneTakesAnyPass) {
    const struct {
        const char* name;
        std::vector<std::size_t> passes;  // sizes, written in turn into files of 100 bytes
        std::size_t inCurrent;            // how many of the last passes server.log holds
        bool rotated;                     // whether server.1.log holds the ones before
    } cases[] = {
        {"two passes that exactly fill it", {60, 40}, 2, false},
        {"one pass that exactly fills it", {100}, 1, false},
        {"one byte more than fills it", {60, 41}, 1, true},
        {"a first pass larger than a file, into an empty file", {250}, 1, false},
        {"a larger pass after a full file", {100, 250}, 1, true},
    };
    for (const auto& c : cases) {
        (void)RemoveLogFolder();
        unsigned long error = 0;
        ASSERT_EQ(OpenLogFile(100, 3, error), 0) << error;
        std::vector<std::string> passes;
        for (const std::size_t size : c.passes) {
            passes.push_back(Pass(static_cast<int>(passes.size()), size));
            WriteLogFile(passes.back());
        }
        std::string current;
        std::string before;
        for (std::size_t i = 0; i < passes.size(); ++i) {
            (i + c.inCurrent < passes.size() ? before : current) += passes[i];
        }
        EXPECT_EQ(Read(FolderFile(L"server.log")), current) << c.name;
        EXPECT_EQ(Exists(FolderFile(L"server.1.log")), c.rotated) << c.name;
        EXPECT_EQ(Read(FolderFile(L"server.1.log")), before) << c.name;
        EXPECT_FALSE(Exists(FolderFile(L"server.2.log"))) << c.name;
        CloseLogFile();
    }
}

TEST_F(ServiceLogFileTest, AppendsAcrossRunsAndLosesNothingWhileAFileCannotBeMoved) {
    unsigned long error = 0;
    ASSERT_EQ(OpenLogFile(100, 4, error), 0) << error;
    std::string written = Pass(0, 60);
    WriteLogFile(written);
    CloseLogFile();
    ASSERT_EQ(OpenLogFile(100, 4, error), 0) << error;  // the next run
    for (int number = 1; number < 3; ++number) {
        written += Pass(number, 60);
        WriteLogFile(Pass(number, 60));
        // The file of the run before counts: a pass of 60 bytes fills one.
        EXPECT_EQ(Read(FolderFile(L"server.log")), Pass(number, 60)) << number;
    }
    ASSERT_EQ(WholeLog(4), written);
    ASSERT_TRUE(Exists(FolderFile(L"server.1.log")));

    // A reader that shares no deletion: server.1.log cannot be renamed, so
    // rotation waits and the current file grows past its size meanwhile.
    HANDLE reader = CreateFileW(FolderFile(L"server.1.log").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    for (int number = 3; number < 8; ++number) {
        written += Pass(number, 60);
        WriteLogFile(Pass(number, 60));
    }
    EXPECT_EQ(WholeLog(4), written);
    CloseHandle(reader);
    written += Pass(8, 60);
    WriteLogFile(Pass(8, 60));
    EXPECT_EQ(WholeLog(4), written);
    EXPECT_EQ(Read(FolderFile(L"server.log")), Pass(8, 60));
}

constexpr const wchar_t* kParameters = L"SYSTEM\\CurrentControlSet\\Services\\TolvaneServer\\Parameters";

void SetString(const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParameters, name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

void SetDword(const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParameters, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

TEST(ServiceSettingsTest, TakesEachValueOnlyInItsRange) {
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParameters);
    ServiceSettings settings;
    const wchar_t* bad = nullptr;
    ASSERT_EQ(ReadServiceSettings(settings, bad), 0);
    EXPECT_EQ(settings.port, 2427);
    EXPECT_EQ(settings.logFileBytes, 1024U * 1024U);
    EXPECT_EQ(settings.logFiles, 10U);

    struct PortCase {
        const wchar_t* text;  // a string value, or nullptr for `number` as a DWORD, which is refused
        DWORD number;
        int port;  // -1: refused
    };
    const PortCase cases[] = {
        {L"3000", 0, 3000}, {L"65535", 0, 65535}, {L"1", 0, 1},      {L"0", 0, -1},      {L"65536", 0, -1},
        {L"99999999", 0, -1}, {L"3000x", 0, -1}, {L" 3000", 0, -1}, {L"+3000", 0, -1}, {L"", 0, -1},
        {L"12345678901234567890", 0, -1}, {L"00080", 0, 80},      {nullptr, 3001, -1},  {nullptr, 0, -1},
    };
    for (const PortCase& c : cases) {
        if (c.text != nullptr) {
            SetString(L"Port", c.text);
        } else {
            SetDword(L"Port", c.number);
        }
        ServiceSettings read;
        bad = nullptr;
        const int result = ReadServiceSettings(read, bad);
        const std::string shown = c.text != nullptr ? std::string(c.text, c.text + std::wcslen(c.text))
                                                    : "DWORD " + std::to_string(c.number);
        if (c.port < 0) {
            EXPECT_EQ(result, -1) << shown;
            EXPECT_STREQ(bad, L"Port") << shown;
        } else {
            EXPECT_EQ(result, 0) << shown;
            EXPECT_EQ(read.port, c.port) << shown;
        }
    }
    SetString(L"Port", L"2427");

    struct SizeCase {
        const wchar_t* name;
        DWORD value;
        bool taken;
    };
    const SizeCase sizes[] = {
        {L"LogFileBytes", 65536, true},  {L"LogFileBytes", 65535, false}, {L"LogFileBytes", 1U << 30, true},
        {L"LogFileBytes", (1U << 30) + 1, false}, {L"LogFiles", 2, true}, {L"LogFiles", 1, false},
        {L"LogFiles", 100, true}, {L"LogFiles", 101, false},
    };
    for (const SizeCase& c : sizes) {
        SetDword(c.name, c.value);
        ServiceSettings read;
        bad = nullptr;
        EXPECT_EQ(ReadServiceSettings(read, bad), c.taken ? 0 : -1) << c.value;
        if (!c.taken) {
            EXPECT_STREQ(bad, c.name) << c.value;
        }
        ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, c.name), ERROR_SUCCESS);
    }
    SetString(L"LogFiles", L"10");  // a string where a DWORD belongs
    EXPECT_EQ(ReadServiceSettings(settings, bad), -1);
    EXPECT_STREQ(bad, L"LogFiles");
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParameters);
}

}  // namespace
}  // namespace tolvane
