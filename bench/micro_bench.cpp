// Micro benchmarks of the hot path: parsing, composing, and one whole relay.
#include <benchmark/benchmark.h>

#include <string>

#include "discard_platform.h"
#include "net/allow_list.h"
#include "net/endpoint.h"
#include "protocol/compose_notice.h"
#include "protocol/parse_notice.h"
#include "relay/client_table.h"
#include "relay/handle_datagram.h"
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

// The same change received first, as the loop does, through an allow-list:
// none (everyone), or the most networks a list holds with the sender in the
// last of them. The difference is what the allow-list costs a relay.
void BM_ReceiveAbsenceChangeFullTable(benchmark::State& state) {
    ClientTable = ClientTableArray{};
    for (int n = 0; n < kClientSlots; ++n) {
        AddClient(Member(n), std::string(63, 'm'));
    }
    ServerAllowList = AllowList{};
    if (state.range(0) != 0) {
        std::string list;
        for (int i = 0; i < static_cast<int>(kMaxAllowNetworks) - 1; ++i) {
            list += "10." + std::to_string(i) + ".0.0/16 ";
        }
        list += "198.18.0.0/15";
        AllowProblem problem;
        (void)ReadAllowList(list, ServerAllowList, problem);
    }
    const std::string text =
        "TOLVANE/1.0\r\nCommand: 4\r\nFrom: " + std::string(63, 'm') + "\r\nAbsence: " + std::string(63, 'a') + "\r\n\r\n";
    SetEveryReceive(text, Member(7));
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        Datagram datagram{};
        if (ReceiveDatagram(datagram) == 0) {
            HandleDatagram(datagram.text, datagram.source);
        }
        LogFlush();
    }
    SetEveryReceive({}, 0);
    ServerAllowList = AllowList{};
    state.SetItemsProcessed(state.iterations() * kClientSlots);
}
BENCHMARK(BM_ReceiveAbsenceChangeFullTable)->ArgName("networks")->Arg(0)->Arg(static_cast<int>(kMaxAllowNetworks));

// A datagram from outside a list of 64 networks: refused, its line held back.
void BM_RefuseOutsider(benchmark::State& state) {
    AllowProblem problem;
    (void)ReadAllowList("198.18.0.0/15", ServerAllowList, problem);
    SetEveryReceive("TOLVANE/1.0\r\nCommand: 1\r\nFrom: x\r\n\r\n", 0x0100000aU);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        Datagram datagram{};
        benchmark::DoNotOptimize(ReceiveDatagram(datagram));
        LogFlush();
    }
    SetEveryReceive({}, 0);
    ServerAllowList = AllowList{};
}
BENCHMARK(BM_RefuseOutsider);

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
