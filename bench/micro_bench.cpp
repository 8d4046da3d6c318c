// Micro benchmarks of the hot path: parsing, composing, and one whole relay.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/compose_notice.h"
#include "protocol/parse_notice.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
#include "relay/welcome.h"
#include "log/log.h"

namespace tolvane {
namespace {

Ipv4Address Member(int n) { return 0x000012c6U | (static_cast<Ipv4Address>(1 + n / 250) << 16) | (static_cast<Ipv4Address>(1 + n % 250) << 24); }

const std::string kTypical = "TOLVANE/1.0\r\nCommand: 4\r\nFrom: alice\r\nAbsence: in a meeting\r\n\r\n";

std::string Maximal() {
    char notice[kNoticeCapacity];
    const int length = ComposeNotice(notice, sizeof notice, CommandAbsence, 0xffffffff, std::string(63, 'n'), 0xffffffff,
                                     65535, std::string(63, 'a'));
    return {notice, static_cast<std::size_t>(length)};
}

void BM_Parse(benchmark::State& state, const std::string& text) {
    ParsedNotice parsed;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        benchmark::DoNotOptimize(ParseNotice(text, parsed));
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK_CAPTURE(BM_Parse, Typical, kTypical);
BENCHMARK_CAPTURE(BM_Parse, Maximal, Maximal());

void BM_ComposeMaximal(benchmark::State& state) {
    const std::string name(63, 'n');
    const std::string note(63, 'a');
    char notice[kNoticeCapacity];
    std::uint16_t id = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        benchmark::DoNotOptimize(ComposeNotice(notice, sizeof notice, CommandAbsence, 0xffffffff, name, 0xffffffff, id++, note));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ComposeMaximal);

// An absence change from a member of a full table: 255 notices composed,
// queued, "sent" and logged, and the log handed to an output that drops it.
void BM_HandleAbsenceChangeFullTable(benchmark::State& state) {
    ClientTable = ClientTableArray{};
    for (int n = 0; n < kClientSlots; ++n) {
        AddClient(Member(n), std::string(63, 'm'));
    }
    const std::string text =
        "TOLVANE/1.0\r\nCommand: 4\r\nFrom: " + std::string(63, 'm') + "\r\nAbsence: " + std::string(63, 'a') + "\r\n\r\n";
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        HandleDatagram(text, Member(7));
        LogFlush();
    }
    state.SetItemsProcessed(state.iterations() * kClientSlots);
}
BENCHMARK(BM_HandleAbsenceChangeFullTable);

// A newcomer joins a table of 254 members and leaves again: the join to all
// 255, the leave to 254, and with the welcome on (argument 1) 254 notices
// more, to the newcomer alone. Items are notices.
void BM_JoinAndLeaveWith254On(benchmark::State& state) {
    ClientTable = ClientTableArray{};
    WelcomeOn = state.range(0) != 0;
    for (int n = 0; n < kClientSlots - 1; ++n) {
        AddClient(Member(n), std::string(63, 'm'));
        NoteHeard(n, std::string(63, 'a'), 0);
    }
    const std::string join = "TOLVANE/1.0\r\nCommand: 1\r\nFrom: " + std::string(63, 'n') + "\r\nAbsence: " +
                             std::string(63, 'a') + "\r\n\r\n";
    const std::string leave = "TOLVANE/1.0\r\nCommand: 2\r\n\r\n";
    const Ipv4Address newcomer = Member(kClientSlots - 1);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        HandleDatagram(join, newcomer);
        HandleDatagram(leave, newcomer);
        LogFlush();
    }
    WelcomeOn = false;
    state.SetItemsProcessed(state.iterations() * (kClientSlots + kClientSlots - 1 + (state.range(0) != 0 ? kClientSlots - 1 : 0)));
}
BENCHMARK(BM_JoinAndLeaveWith254On)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tolvane

int main(int argc, char** argv) {
    // The figures go to standard output; what the server logs, nowhere.
    tolvane::SetLogOutput([](std::string_view /*bytes*/) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
