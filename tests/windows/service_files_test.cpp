// The Windows service's log file and settings, under Wine: every line is
// stamped; the rotation keeps whole passes, in order, within its bound, and
// loses none while a reader holds a file it cannot move; a lowered number of
// files drops the oldest; the registry's values are read only when they are
// of their type and in range, and a refusal says what was there and what may be.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "winservice/log_file.h"
#include "winservice/service_options.h"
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

// The bytes written, each line's stamp taken off; a line without one, or
// with one of another form, shows as "!" and the line.
std::string Unstamped(const std::string& stamped) {
    std::string bytes;
    std::size_t at = 0;
    while (at < stamped.size()) {
        const std::size_t end = stamped.find('\n', at);
        const std::size_t next = end == std::string::npos ? stamped.size() : end + 1;
        const std::string line = stamped.substr(at, next - at);
        bool good = line.size() > kLogStampBytes && line[0] == '@' && line[kLogStampBytes - 1] == ' ';
        for (std::size_t i = 1; good && i < kLogStampBytes - 1; ++i) {
            good = std::isxdigit(static_cast<unsigned char>(line[i])) != 0 && std::isupper(line[i]) == 0;
        }
        bytes += good ? line.substr(kLogStampBytes) : "!" + line;
        at = next;
    }
    return bytes;
}

std::string ReadUnstamped(const std::wstring& path) { return Unstamped(Read(path)); }

// The files, oldest first, as one text.
std::string WholeLog(std::uint32_t files) {
    std::string whole;
    for (std::uint32_t index = files - 1; index > 0; --index) {
        whole += ReadUnstamped(FolderFile((L"server." + std::to_wstring(index) + L".log").c_str()));
    }
    return whole + ReadUnstamped(FolderFile(L"server.log"));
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
    // Three passes of 30 bytes, each line stamped, fill a file of 190.
    ASSERT_EQ(OpenLogFile(190, 3, error), 0) << error;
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
    EXPECT_EQ(ReadUnstamped(FolderFile(L"server.1.log")), passes[20]);
    EXPECT_EQ(ReadUnstamped(FolderFile(L"server.log")), passes[21]);
    // 20 passes left two in the current file, the older files (of passes 0
    // to 17) are gone.
    EXPECT_EQ(ReadUnstamped(FolderFile(L"server.2.log")), passes[18] + passes[19]);
    for (const wchar_t* name : {L"server.log", L"server.1.log", L"server.2.log"}) {
        EXPECT_LE(Read(FolderFile(name)).size(), name == std::wstring(L"server.1.log") ? 250U + 26U : 190U);
    }
}

TEST_F(ServiceLogFileTest, StampsEveryLineWithTheTimeOfItsPass) {
    unsigned long error = 0;
    ASSERT_EQ(OpenLogFile(65536, 3, error), 0) << error;
    // 2027-01-03 07:00:00.000000123 UTC; TAI is 37 s ahead.
    const std::int64_t moment = 1'798'959'600LL * 1'000'000'000 + 123;
    WriteStampedLogFile("<< received from 198.18.0.1\nTOLVANE/1.0\r\n\r\n\n", moment);
    WriteStampedLogFile("bind er", moment + 1);  // a line in two writes has one stamp
    WriteStampedLogFile("ror\n", moment + 2);
    const std::string label = "@400000006b39f2150000007b ";
    EXPECT_EQ(Read(FolderFile(L"server.log")), label + "<< received from 198.18.0.1\n" + label + "TOLVANE/1.0\r\n" +
                                                 label + "\r\n" + label + "\n" + "@400000006b39f2150000007c bind error\n");
    const std::int64_t now = NowNanoseconds();
    EXPECT_GT(now, 1'798'000'000LL * 1'000'000'000);  // after this test was written
}

TEST_F(ServiceLogFileTest, ALoweredNumberOfFilesDropsTheOldestAtTheNextStart) {
    unsigned long error = 0;
    ASSERT_EQ(OpenLogFile(100, 5, error), 0) << error;
    for (int number = 0; number < 6; ++number) {
        WriteLogFile(Pass(number, 60));  // one pass per file
    }
    CloseLogFile();
    ASSERT_TRUE(Exists(FolderFile(L"server.4.log")));
    ASSERT_EQ(OpenLogFile(100, 3, error), 0) << error;
    std::uint32_t removed = 0;
    std::uint32_t highest = 0;
    unsigned long failure = 0;
    EXPECT_EQ(RemoveSurplusLogFiles(removed, highest, failure), 0);
    EXPECT_EQ(removed, 2U);
    EXPECT_EQ(highest, 4U);
    EXPECT_FALSE(Exists(FolderFile(L"server.3.log")));
    EXPECT_FALSE(Exists(FolderFile(L"server.4.log")));
    EXPECT_EQ(WholeLog(3), Pass(3, 60) + Pass(4, 60) + Pass(5, 60));
    EXPECT_EQ(RemoveSurplusLogFiles(removed, highest, failure), 0);  // nothing more to do
    EXPECT_EQ(removed, 0U);
}

TEST_F(ServiceLogFileTest, AFileHoldsAtMostItsBoundAndAnEmptyOneTakesAnyPass) {
    const struct {
        const char* name;
        std::vector<std::size_t> passes;  // sizes, its stamp included, written in turn into files of 100 bytes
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
            passes.push_back(Pass(static_cast<int>(passes.size()), size - kLogStampBytes));  // one line
            WriteLogFile(passes.back());
        }
        std::string current;
        std::string before;
        for (std::size_t i = 0; i < passes.size(); ++i) {
            (i + c.inCurrent < passes.size() ? before : current) += passes[i];
        }
        EXPECT_EQ(ReadUnstamped(FolderFile(L"server.log")), current) << c.name;
        EXPECT_EQ(Exists(FolderFile(L"server.1.log")), c.rotated) << c.name;
        EXPECT_EQ(ReadUnstamped(FolderFile(L"server.1.log")), before) << c.name;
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
        EXPECT_EQ(ReadUnstamped(FolderFile(L"server.log")), Pass(number, 60)) << number;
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
    EXPECT_EQ(ReadUnstamped(FolderFile(L"server.log")), Pass(8, 60));
}

constexpr const wchar_t* kParameters = L"SYSTEM\\CurrentControlSet\\Services\\TolvaneServer\\Parameters";

void SetString(const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParameters, name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

void SetTyped(const wchar_t* name, DWORD type, const std::wstring& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParameters, name, type, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

std::string Narrow(const wchar_t* text) {
    std::string narrow;
    for (; *text != L'\0'; ++text) {
        narrow += static_cast<char>(*text);
    }
    return narrow;
}

void SetDword(const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kParameters, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

TEST(ServiceSettingsTest, TakesEachValueOnlyInItsRange) {
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParameters);
    ServiceSettings settings;
    SettingRefusal bad;
    ASSERT_EQ(ReadServiceSettings(settings, bad), 0);
    EXPECT_EQ(settings.port, 2427);
    EXPECT_EQ(settings.logFileBytes, 1024U * 1024U);
    EXPECT_EQ(settings.logFiles, 10U);

    struct PortCase {
        const wchar_t* text;  // a string value, or nullptr for `number` as a DWORD, which is refused
        DWORD number;
        int port;             // -1: refused
        const char* refusal;  // what the refusal says
        DWORD type = REG_SZ;
    };
    const char* digits = "; it must be a string of digits (REG_SZ) from 1 to 65535";
    const PortCase cases[] = {
        {L"3000", 0, 3000, ""},
        {L"65535", 0, 65535, ""},
        {L"1", 0, 1, ""},
        {L"00080", 0, 80, ""},
        {L"0", 0, -1, "Port is \"0\""},
        {L"65536", 0, -1, "Port is \"65536\""},
        {L"99999999", 0, -1, "Port is \"99999999\""},
        {L"3000x", 0, -1, "Port is \"3000x\""},
        {L" 3000", 0, -1, "Port is \" 3000\""},
        {L"+3000", 0, -1, "Port is \"+3000\""},
        {L"", 0, -1, "Port is \"\""},
        {L"30\x1b[2J\"", 0, -1, "Port is \"30\\u001b[2J\\u0022\""},
        {L"12345678901234567890", 0, -1, "Port is longer than any port"},
        {nullptr, 3001, -1, "Port is of type REG_DWORD"},
        {nullptr, 0, -1, "Port is of type REG_DWORD"},
        // Never expanded: under Wine this one read as "150" once.
        {L"%NUMBER_OF_PROCESSORS%0", 0, -1, "Port is of type REG_EXPAND_SZ", REG_EXPAND_SZ},
        {L"3000", 0, -1, "Port is of type REG_EXPAND_SZ", REG_EXPAND_SZ},
        {L"3000", 0, -1, "Port is of type REG_MULTI_SZ", REG_MULTI_SZ},
    };
    for (const PortCase& c : cases) {
        if (c.text != nullptr) {
            SetTyped(L"Port", c.type, c.text);
        } else {
            SetDword(L"Port", c.number);
        }
        ServiceSettings read;
        bad = SettingRefusal{};
        const int result = ReadServiceSettings(read, bad);
        const std::string shown = c.text != nullptr ? Narrow(c.text) : "DWORD " + std::to_string(c.number);
        if (c.port < 0) {
            EXPECT_EQ(result, -1) << shown;
            ASSERT_NE(bad.name, nullptr) << shown;
            EXPECT_STREQ(bad.name, L"Port") << shown;
            EXPECT_EQ(Narrow(bad.text.data()), c.refusal + std::string(digits)) << shown;
        } else {
            EXPECT_EQ(result, 0) << shown;
            EXPECT_EQ(read.port, c.port) << shown;
        }
    }
    SetString(L"Port", L"2427");

    struct SizeCase {
        const wchar_t* name;
        DWORD value;
        const char* refusal;  // "": taken
    };
    const SizeCase sizes[] = {
        {L"LogFileBytes", 65536, ""},
        {L"LogFileBytes", 65535, "LogFileBytes is 65535; it must be a DWORD from 65536 to 1073741824"},
        {L"LogFileBytes", 1U << 30, ""},
        {L"LogFileBytes", (1U << 30) + 1, "LogFileBytes is 1073741825; it must be a DWORD from 65536 to 1073741824"},
        {L"LogFiles", 2, ""},
        {L"LogFiles", 1, "LogFiles is 1; it must be a DWORD from 2 to 100"},
        {L"LogFiles", 100, ""},
        {L"LogFiles", 101, "LogFiles is 101; it must be a DWORD from 2 to 100"},
    };
    for (const SizeCase& c : sizes) {
        SetDword(c.name, c.value);
        ServiceSettings read;
        bad = SettingRefusal{};
        const bool taken = *c.refusal == '\0';
        EXPECT_EQ(ReadServiceSettings(read, bad), taken ? 0 : -1) << c.value;
        if (!taken) {
            ASSERT_NE(bad.name, nullptr) << c.value;
            EXPECT_STREQ(bad.name, c.name) << c.value;
            EXPECT_EQ(Narrow(bad.text.data()), c.refusal);
        }
        ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, c.name), ERROR_SUCCESS);
    }
    struct WelcomeCase {
        const wchar_t* text;
        DWORD type;
        int welcome;  // -1: refused
        const char* refusal;
    };
    const WelcomeCase welcomes[] = {
        {L"on", REG_SZ, 1, ""},
        {L"off", REG_SZ, 0, ""},
        {L"On", REG_SZ, -1, "Welcome is \"On\"; it must be on or off (REG_SZ)"},
        {L"yes", REG_SZ, -1, "Welcome is \"yes\"; it must be on or off (REG_SZ)"},
        {L"", REG_SZ, -1, "Welcome is \"\"; it must be on or off (REG_SZ)"},
        {L"on ", REG_SZ, -1, "Welcome is \"on \"; it must be on or off (REG_SZ)"},
        {L"o\u00f1", REG_SZ, -1, "Welcome is \"o\\u00f1\"; it must be on or off (REG_SZ)"},
        {L"on", REG_EXPAND_SZ, -1, "Welcome is of type REG_EXPAND_SZ; it must be on or off (REG_SZ)"},
    };
    for (const WelcomeCase& c : welcomes) {
        SetTyped(L"Welcome", c.type, c.text);
        ServiceSettings read;
        bad = SettingRefusal{};
        const int result = ReadServiceSettings(read, bad);
        if (c.welcome < 0) {
            EXPECT_EQ(result, -1) << Narrow(c.text);
            ASSERT_NE(bad.name, nullptr) << Narrow(c.text);
            EXPECT_STREQ(bad.name, L"Welcome");
            EXPECT_EQ(Narrow(bad.text.data()), c.refusal);
        } else {
            EXPECT_EQ(result, 0) << Narrow(c.text);
            EXPECT_EQ(read.welcome, c.welcome == 1) << Narrow(c.text);
        }
    }
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"Welcome"), ERROR_SUCCESS);

    struct RateCase {
        const wchar_t* text;
        DWORD type;
        const char* taken;  // the text the server is handed, or nullptr: refused
    };
    const char* rate = "; it must be off, on, N/s or N/s,B, N and B from 1 to 100000 (REG_SZ)";
    const RateCase rates[] = {
        {L"off", REG_SZ, "off"},         {L"on", REG_SZ, "on"},          {L"20/s", REG_SZ, "20/s"},
        {L"5/s,10", REG_SZ, "5/s,10"},   {L"100000/s,100000", REG_SZ, "100000/s,100000"},
        {L"0/s", REG_SZ, nullptr},       {L"100001/s", REG_SZ, nullptr}, {L"fast", REG_SZ, nullptr},
        {L"", REG_SZ, nullptr},          {L"5/s,", REG_SZ, nullptr},     {L"on", REG_EXPAND_SZ, nullptr},
        {L"5/s,1000000000000000000000000000000", REG_SZ, nullptr},
    };
    for (const RateCase& c : rates) {
        SetTyped(L"RateLimit", c.type, c.text);
        ServiceSettings read;
        bad = SettingRefusal{};
        const int result = ReadServiceSettings(read, bad);
        if (c.taken == nullptr) {
            EXPECT_EQ(result, -1) << Narrow(c.text);
            ASSERT_NE(bad.name, nullptr) << Narrow(c.text);
            EXPECT_STREQ(bad.name, L"RateLimit");
            const std::string said = Narrow(bad.text.data());
            EXPECT_EQ(said.substr(said.find(';')), rate) << said;
        } else {
            EXPECT_EQ(result, 0) << Narrow(c.text);
            EXPECT_STREQ(read.rateLimit.data(), c.taken);
        }
    }
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"RateLimit"), ERROR_SUCCESS);

    struct AllowCase {
        std::wstring text;
        DWORD type;
        const char* said;  // nullptr: taken as it is; else the start of the refusal
    };
    std::wstring tooLong;
    for (int i = 0; i < 80; ++i) {
        tooLong += L"10.0." + std::to_wstring(i) + L".0/24 ";
    }
    const AllowCase allows[] = {
        {L"198.18.0.0/15", REG_SZ, nullptr},
        {L"198.18.0.0/15 10.1.2.0/24\t198.18.1.5", REG_SZ, nullptr},
        {L"", REG_SZ, "Allow is refused: \"\" names no network"},
        {L"198.18.1.5/15", REG_SZ, "Allow is refused: \"198.18.1.5/15\" has bits set in its host part"},
        {L"198.18.0.0/33", REG_SZ, "Allow is refused: \"198.18.0.0/33\" has no prefix length"},
        {L"198.18.0.0/15", REG_EXPAND_SZ, "Allow is of type REG_EXPAND_SZ"},
        {L"198.18.0.\u00e9", REG_SZ, "Allow is \"198.18.0.\\u00e9\""},
        {tooLong, REG_SZ, "Allow is "},
    };
    for (const AllowCase& c : allows) {
        SetTyped(L"Allow", c.type, c.text);
        ServiceSettings read;
        bad = SettingRefusal{};
        const int result = ReadServiceSettings(read, bad);
        const std::string text = Narrow(c.text.c_str());
        if (c.said == nullptr) {
            EXPECT_EQ(result, 0) << text;
            EXPECT_EQ(std::string(read.allow.data()), text);
        } else {
            EXPECT_EQ(result, -1) << text;
            ASSERT_NE(bad.name, nullptr) << text;
            EXPECT_STREQ(bad.name, L"Allow");
            const std::string said = Narrow(bad.text.data());
            EXPECT_EQ(said.rfind(c.said, 0), 0U) << said;
            EXPECT_NE(said.find("; it must be IPv4 networks, ADDRESS/PREFIX or ADDRESS, separated by spaces, at most 64 (REG_SZ)"),
                      std::string::npos) << said;
        }
    }
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"Allow"), ERROR_SUCCESS);

    struct ForgetCase {
        const wchar_t* name;
        const wchar_t* text;
        DWORD type;
        bool taken;
    };
    const ForgetCase forgets[] = {
        {L"ForgetUnreachable", L"10s", REG_SZ, true},    {L"ForgetSilent", L"1h 30min", REG_SZ, true},
        {L"ForgetSilent", L"3650d", REG_SZ, true},       {L"ForgetSilent", L"9s", REG_SZ, false},
        {L"ForgetUnreachable", L"3651d", REG_SZ, false}, {L"ForgetSilent", L"soon", REG_SZ, false},
        {L"ForgetSilent", L"", REG_SZ, false},           {L"ForgetUnreachable", L"1h", REG_EXPAND_SZ, false},
    };
    for (const ForgetCase& c : forgets) {
        SetTyped(c.name, c.type, c.text);
        ServiceSettings read;
        bad = SettingRefusal{};
        const int result = ReadServiceSettings(read, bad);
        const std::string text = Narrow(c.name) + "=" + Narrow(c.text);
        if (c.taken) {
            EXPECT_EQ(result, 0) << text;
            const auto& kept = std::wstring(c.name) == L"ForgetSilent" ? read.forgetSilent : read.forgetUnreachable;
            EXPECT_EQ(std::string(kept.data()), Narrow(c.text));
        } else {
            EXPECT_EQ(result, -1) << text;
            ASSERT_NE(bad.name, nullptr) << text;
            EXPECT_STREQ(bad.name, c.name);
            const std::string said = Narrow(bad.text.data());
            EXPECT_EQ(said.rfind(Narrow(c.name) + " is ", 0), 0U) << said;
            EXPECT_NE(said.find("; it must be a time span from 10s to 3650d, such as 90s or 1h 30min (REG_SZ)"),
                      std::string::npos) << said;
        }
        ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, c.name), ERROR_SUCCESS);
    }
    SetString(L"LogFiles", L"10");  // a string where a DWORD belongs
    EXPECT_EQ(ReadServiceSettings(settings, bad), -1);
    EXPECT_STREQ(bad.name, L"LogFiles");
    EXPECT_EQ(Narrow(bad.text.data()), "LogFiles is of type REG_SZ; it must be a DWORD from 2 to 100");
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParameters);
}

// What the installer read before an upgrade, put back as it was: a DWORD as
// a DWORD, a string as a string, an absent value left absent, and nothing
// but the service's own values.
TEST(ServiceSettingsTest, PutsBackWhatTheInstallerKept) {
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParameters);
    struct RestoreCase {
        const char* setting;
        int result;
        DWORD type;  // REG_NONE: left absent
        const wchar_t* text;
        DWORD number;
    };
    const RestoreCase cases[] = {
        {"LogFiles=#7", 0, REG_DWORD, nullptr, 7},
        {"LogFileBytes=#4194304", 0, REG_DWORD, nullptr, 4194304},
        {"LogFiles=", 0, REG_NONE, nullptr, 0},
        {"LogFiles=10", 0, REG_SZ, L"10", 0},
        {"LogFiles=##10", 0, REG_SZ, L"#10", 0},
        {"LogFiles=#%20", 0, REG_EXPAND_SZ, L"20", 0},
        {"Welcome=on", 0, REG_SZ, L"on", 0},
        {"RateLimit=5/s,10", 0, REG_SZ, L"5/s,10", 0},
        {"Allow=198.18.0.0/15 198.19.0.1", 0, REG_SZ, L"198.18.0.0/15 198.19.0.1", 0},
        {"LogFiles=#4294967296", -1, REG_NONE, nullptr, 0},
        {"LogFiles=#x0a", -1, REG_NONE, nullptr, 0},
        {"LogFiles=#", -1, REG_NONE, nullptr, 0},
        {"ImagePath=#1", -1, REG_NONE, nullptr, 0},
        {"LogFiles", -1, REG_NONE, nullptr, 0},
    };
    for (const RestoreCase& c : cases) {
        (void)RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"LogFiles");
        (void)RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"LogFileBytes");
        (void)RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"Welcome");
        (void)RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"RateLimit");
        (void)RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kParameters, L"Allow");
        EXPECT_EQ(RestoreSetting(c.setting), c.result) << c.setting;
        const wchar_t* name = std::strncmp(c.setting, "LogFileBytes", 12) == 0 ? L"LogFileBytes"
                              : std::strncmp(c.setting, "Welcome", 7) == 0  ? L"Welcome"
                              : std::strncmp(c.setting, "RateLimit", 9) == 0 ? L"RateLimit"
                              : std::strncmp(c.setting, "Allow", 5) == 0     ? L"Allow"
                                                                            : L"LogFiles";
        DWORD type = REG_NONE;
        std::array<wchar_t, 64> data{};
        DWORD size = sizeof data;
        const LSTATUS status =
            RegGetValueW(HKEY_LOCAL_MACHINE, kParameters, name, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
        if (c.type == REG_NONE) {
            EXPECT_EQ(status, ERROR_FILE_NOT_FOUND) << c.setting;
            continue;
        }
        ASSERT_EQ(status, ERROR_SUCCESS) << c.setting;
        EXPECT_EQ(type, c.type) << c.setting;
        if (c.type == REG_DWORD) {
            DWORD number = 0;
            std::memcpy(&number, data.data(), sizeof number);
            EXPECT_EQ(number, c.number) << c.setting;
        } else {
            EXPECT_EQ(std::wstring(data.data()), c.text) << c.setting;
        }
    }
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParameters);
}

}  // namespace
}  // namespace tolvane
