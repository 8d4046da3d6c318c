// The log's output under the service manager. Standard output is a pipe
// that the log writer drains; while the writer cannot keep up, a full pipe
// holds the server back rather than lose a line. A stop must still get
// through when the writer has stopped reading altogether.
#pragma once

#include <cstdint>

namespace tolvane {

// From now on the log waits for room in standard output or for
// `stopDescriptor` to become readable (a stop was asked for), whichever
// comes first. With room it writes, so a stop with a live writer still logs
// the datagram in hand; without, from the stop on, what is left is dropped
// and counted.
void LogUntilStopped(int stopDescriptor);

// How many bytes of the log could not be written.
std::uint64_t LogBytesDropped();

}  // namespace tolvane
