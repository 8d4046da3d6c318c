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
#include "relay/welcome.h"
#include "relay/limit_datagram.h"
#include "relay/source_buckets.h"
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
// The same with the rate limit on and nothing over it (a rate far above the
// benchmark's, each change from the next member): what the bucket costs a relay.
void BM_HandleAbsenceChangeFullTableWithLimit(benchmark::State& state) {
    ClientTable = ClientTableArray{};
    for (int n = 0; n < kClientSlots; ++n) {
        AddClient(Member(n), std::string(63, 'm'));
    }
    ClearSourceBuckets();
    SetRateLimit(RateLimit{true, kMaxRatePerSecond, kMaxRateBurst});
    const std::string text =
        "TOLVANE/1.0\r\nCommand: 4\r\nFrom: " + std::string(63, 'm') + "\r\nAbsence: " + std::string(63, 'a') + "\r\n\r\n";
    int from = 0;
    std::int64_t limited = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        const Ipv4Address source = Member(from);
        from = from + 1 == kClientSlots ? 0 : from + 1;
        if (LimitDatagram(text, source, 0)) {
            ++limited;
        } else {
            HandleDatagram(text, source);
        }
        LogFlush();
    }
    SetRateLimit(RateLimit{});
    state.counters["limited"] = static_cast<double>(limited);
    state.SetItemsProcessed(state.iterations() * kClientSlots);
}
BENCHMARK(BM_HandleAbsenceChangeFullTableWithLimit);

// A datagram over its source's limit, with a table of buckets full of other
// sources: what holding one back costs (the receive aside).
void BM_HoldBackOverTheLimit(benchmark::State& state) {
    ClearSourceBuckets();
    SetRateLimit(RateLimit{true, 1, 1});
    for (unsigned n = 0; n < 2U * kSourceBuckets; ++n) {
        (void)TakeTokens(0x000013c6U | (n << 16), 1, 0);
    }
    const std::string text = "TOLVANE/1.0\r\nCommand: 4\r\nFrom: flood\r\nAbsence: " + std::string(63, 'a') + "\r\n\r\n";
    std::int64_t now = 1;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        benchmark::DoNotOptimize(LimitDatagram(text, Member(3), now / 1024));
        ++now;
        LogFlush();
    }
    WritePendingLimitSummaries();
    SetRateLimit(RateLimit{});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HoldBackOverTheLimit);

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
