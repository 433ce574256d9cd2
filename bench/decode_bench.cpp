// Benchmark of text decoding on texts of bytes that do not decode, where
// each such byte is a U+FFFD (or, in the WINDOWS-1252 fallback, a code
// point): the cost per byte must not grow with the text's length.
//
//   decode_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "text_encoding.hpp"

namespace {

void decode(benchmark::State& state, tactrel::TextEncoding encoding, std::uint8_t byte) {
    std::vector<std::uint8_t> text(static_cast<std::size_t>(state.range(0)) << 20, byte);
    tactrel::TextDecoder decoder = tactrel::open_text_decoder(encoding);
    for (auto _ : state) benchmark::DoNotOptimize(tactrel::decode_text(decoder, text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void fallback_0x81(benchmark::State& state) { decode(state, {"WINDOWS-1252", true}, 0x81); }
void shift_jis_0xff(benchmark::State& state) { decode(state, *tactrel::forced_text_encoding("SHIFT_JIS"), 0xFF); }
void ucs4_past_10ffff(benchmark::State& state) {
    // Bytes 0x7F: UCS-4 code points past U+10FFFF (0x7F7F7F7F), each one U+FFFD.
    decode(state, *tactrel::forced_text_encoding("UCS-4"), 0x7F);
}

}  // namespace

// Megabytes of text.
BENCHMARK(fallback_0x81)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(shift_jis_0xff)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(ucs4_past_10ffff)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
