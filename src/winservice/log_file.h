// The service's log on disk: the same bytes the console program writes to
// standard output, each line after a stamp (see FormatLogStamp), in
// C:\ProgramData\Tolvane\log\server.log. Before a write
// would take that file past its size it is rotated: server.1.log is the
// newest of the older files, up to server.(N-1).log, N files in all, the
// oldest dropped. Each write (one pass of the server) lands whole in one
// file. A rename that fails ends the rotation where it is: the files moved
// so far keep their new names, the rest their old ones, and the current file
// grows past its size until the next pass rotates it, so nothing is lost or
// written twice. The bound is N files of the size, or of one pass where a
// single pass is larger, and more only while a rename keeps failing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane {

// Finds or makes the folder and opens server.log for appending. 0, or -1 with
// the system's error code in `error`.
int OpenLogFile(std::uint32_t fileBytes, std::uint32_t files, unsigned long& error);

// The log's output while the service runs (see SetLogOutput): the bytes,
// every line stamped with the time now.
void WriteLogFile(std::string_view bytes);

// The same, stamped with `nanoseconds` since 1970 UTC.
void WriteStampedLogFile(std::string_view bytes, std::int64_t nanoseconds);

// The stamp at the start of every line, as tolvane-log reads it: "@", a
// TAI64N label of 24 lower-case hexadecimal digits (2^62 and the TAI
// seconds, then the nanoseconds), and a space.
inline constexpr std::size_t kLogStampBytes = 26;
void FormatLogStamp(std::int64_t nanoseconds, std::array<char, kLogStampBytes + 1>& out);

// The system's time, in nanoseconds since 1970 UTC.
std::int64_t NowNanoseconds();

// After OpenLogFile: deletes the rotated files beyond the number now kept
// (LogFiles lowered since they were written), the oldest of the log.
// `removed` says how many went, `highest` the number of the oldest. 0, or -1
// with the system's error code in `error` when one could not be deleted.
int RemoveSurplusLogFiles(std::uint32_t& removed, std::uint32_t& highest, unsigned long& error);

void CloseLogFile();

// The most files LogFiles may ask for.
inline constexpr std::uint32_t kMostLogFiles = 100;

// Deletes the log files and the folders they are in, for the uninstaller.
// 0, or -1 when a folder stays (something else is in it).
int RemoveLogFolder();

// The folder, for messages: valid after OpenLogFile.
const wchar_t* LogFolder();

}  // namespace tolvane
