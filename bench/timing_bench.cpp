// Benchmark of the musical-time stages on one MIDI file: the bar grid, the
// beats-and-tempo table, the tick conversion set-up, and the lookups of
// every event tick. Besides time it reports the peak heap bytes each stage
// holds above what was allocated before it (counted by operator new below).
//
//   timing_bench [benchmark flags] FILE.mid

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "events/event_table.hpp"
#include "files/input_file.hpp"
#include "midi/reader.hpp"
#include "timing/bar_grid.hpp"
#include "timing/beats_and_tempo.hpp"
#include "timing/tick_conversion.hpp"

namespace {

// Running total of the usable size of every block that operator new has handed out and operator
// delete has not yet freed. It counts malloc_usable_size, so it can exceed the sizes that were
// requested.
std::atomic<std::int64_t> heap_now{0};
std::atomic<std::int64_t> heap_peak{0};

// Adds the block's usable size, then raises heap_peak to the new total. On failure,
// compare_exchange_weak reloads peak, so the loop ends once peak is at least now. For example,
// with peak 100 and now 120, the exchange stores 120.
void count_alloc(void* p) {
    if (!p) return;
    std::int64_t now = heap_now += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
}

// Measures the heap that one stage adds at its peak.
struct HeapWatch {
    // base is read when the member is initialised, before the constructor body runs. Resetting the
    // global heap_peak to base then drops any higher peak from earlier stages. Only one watch at a
    // time gives a meaningful result. For example, with base 5 MB, a stage that climbs to 9 MB and
    // frees back reports 4 MB.
    std::int64_t base = heap_now.load();
    HeapWatch() { heap_peak = base; }
    std::int64_t peak_above_base() const { return heap_peak.load() - base; }
};

// Set by main only after benchmark::Initialize has removed the benchmark flags.
std::string input_path;
tactrel::EventTable* table = nullptr;

// Reads and converts the file on the first call and keeps the table for the rest of the process.
// Every benchmark shares it, so the parse never falls inside a timed loop or a HeapWatch.
const tactrel::EventTable& event_table() {
    if (!table) {
        auto bytes = tactrel::read_file(input_path);
        table = new tactrel::EventTable(tactrel::midi_to_csv(bytes));
    }
    return *table;
}

void report(benchmark::State& state, std::int64_t peak, std::size_t rows) {
    // The counter is in decimal megabytes (bytes / 1e6), taken as the largest peak over all
    // iterations.
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_bar_grid(benchmark::State& state) {
    const auto& t = event_table();
    std::int64_t peak = 0;
    std::size_t spans = 0;
    for (auto _ : state) {
        HeapWatch w;
        tactrel::BarGrid grid = tactrel::build_bar_grid(t);
        benchmark::DoNotOptimize(grid.spans.data());
        peak = std::max(peak, w.peak_above_base());
        spans = grid.spans.size();
    }
    report(state, peak, spans);
}

// The grid is built before the loop, so its heap is already in each watch's base and only the
// beats stage is timed and measured.
void BM_beats_and_tempo(benchmark::State& state) {
    const auto& t = event_table();
    tactrel::BarGrid grid = tactrel::build_bar_grid(t);
    std::int64_t peak = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        HeapWatch w;
        auto beats = tactrel::build_beats_and_tempo(t, grid);
        benchmark::DoNotOptimize(beats.runs.data());
        peak = std::max(peak, w.peak_above_base());
        rows = beats.size();
    }
    report(state, peak, rows);
}

void BM_tick_conversion_setup(benchmark::State& state) {
    const auto& t = event_table();
    tactrel::BarGrid grid = tactrel::build_bar_grid(t);
    auto beats = tactrel::build_beats_and_tempo(t, grid);
    std::int64_t peak = 0;
    for (auto _ : state) {
        HeapWatch w;
        tactrel::TickConversion conv = tactrel::setup_tick_conversion(beats, grid);
        benchmark::DoNotOptimize(conv.prefix_max.data());
        peak = std::max(peak, w.peak_above_base());
    }
    report(state, peak, beats.size());
}

// Stages 5 to 7 one after the other, as a conversion runs them.
void BM_stages_5_to_7(benchmark::State& state) {
    // All three results are alive together at the end of each iteration, so the peak covers the
    // stages combined.
    const auto& t = event_table();
    std::int64_t peak = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        HeapWatch w;
        tactrel::BarGrid grid = tactrel::build_bar_grid(t);
        auto beats = tactrel::build_beats_and_tempo(t, grid);
        tactrel::TickConversion conv = tactrel::setup_tick_conversion(beats, grid);
        benchmark::DoNotOptimize(conv.prefix_max.data());
        peak = std::max(peak, w.peak_above_base());
        rows = beats.size();
    }
    report(state, peak, rows);
}

// get_times_t_d for the tick of every row of the event table.
void BM_lookups(benchmark::State& state) {
    const auto& t = event_table();
    tactrel::BarGrid grid = tactrel::build_bar_grid(t);
    auto beats = tactrel::build_beats_and_tempo(t, grid);
    tactrel::TickConversion conv = tactrel::setup_tick_conversion(beats, grid);
    for (auto _ : state) {
        double sum = 0;
        // Summing t_zettai gives DoNotOptimize a value that depends on every call. This benchmark
        // reports a peak of 0 because it measures no heap.
        for (std::size_t r = 0; r < t.rows(); ++r) sum += tactrel::get_times_t_d(conv, t.tick(r)).t_zettai;
        benchmark::DoNotOptimize(sum);
    }
    // Items are iterations times rows, so the items rate is lookups per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.rows()));
    report(state, 0, t.rows());
}

}  // namespace

// A request of 0 bytes asks malloc for 1 so that a null result always means failure. Every
// allocation made through this operator is counted, including the benchmark library's own.
void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    count_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    // Subtracts the same usable size that count_alloc added, so heap_now returns to its earlier
    // value once a block is freed.
    if (p) heap_now -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}
// The sized form ignores the size and forwards, so the usable size is the one subtracted.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

BENCHMARK(BM_bar_grid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_beats_and_tempo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tick_conversion_setup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stages_5_to_7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lookups)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Initialize removes the flags it recognises from argv, leaving only the program name and the
    // file.
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: timing_bench [benchmark flags] FILE.mid\n");
        return 2;
    }
    input_path = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
