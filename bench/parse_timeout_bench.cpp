// Times ParseTimeOut against std::strtod followed by std::nearbyint, over the same texts.
#include "alert/parse_timeout.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

const std::vector<std::string> kTableTexts = {
    "",
    "1500",
    " 2000ms",
    "\t750",
    "\r\n750",
    "+750",
    "- 750",
    "1,500",
    "1500.5",
    "1501.5",
    ".5",
    "2.5e3",
    "15e-1",
    "1e",
    "1.5.3",
    "1000.50000000000001",
    "1000.500000000000001",
    "abc",
    "-",
    ".",
    "e5",
    "0x3E8",
    "-1",
    "2147483647",
    "2147483648",
    "4294967295",
    "99999999999",
    "&H3E8",
    "&h3e8",
    "&O1750",
    "&1750",
    "&B1111101000",
    "&H1G",
    "&HFF.5",
    "&H7FFF",
    "&H8000",
    "&H8000&",
    "&H08000",
    "&HFFFF",
    "&HFFFF?",
    "&HFFFFFFFF&&",
    "&",
    "&H",
    "&9",
    "& H10",
    "-&H10",
};

// strtod stops at the & of "&H3E8" and returns 0, so for that text the two readers do unequal
// work.
const std::vector<std::string> kTypicalTexts = {"5000", " 2500", "1.5e3", "&H3E8",
                                                "0",    "30000", "750",   "2.5e3"};

// What a double-based reader would do: nearest, ties to even (the default rounding mode), then clamp.
int32_t StrtodTimeOut(const char* text) {
    // strtod rounds to a double first, so "1000.50000000000001" is already 1000.5 here and ends as
    // 1000, while "1501.5" gives 1502.
    const double value = std::nearbyint(std::strtod(text, nullptr));
    // The range is tested before the cast because converting an out-of-range double to int32_t is
    // undefined. Values beyond either end give INT32_MIN, "2147483648" included, and so does a
    // NaN, which fails the comparison.
    return value >= -2147483648.0 && value <= 2147483647.0 ? static_cast<int32_t>(value) : INT32_MIN;
}

// Called after the timing loop, when the iteration count is final: 1000 passes over 8 texts count
// as 8000 parses.
void CountParses(benchmark::State& state, std::size_t perIteration) {
    const auto parses = static_cast<int64_t>(state.iterations() * perIteration);
    state.SetItemsProcessed(parses);
    // The rate flag divides by elapsed seconds and the invert flag turns that over into seconds
    // per parse, so 8000 parses in 0.4 ms show as 50 ns.
    state.counters["per_parse"] = benchmark::Counter(
        static_cast<double>(parses), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ParseTimeOut(benchmark::State& state, const std::vector<std::string>* texts) {
    for (auto _ : state) {
        for (const std::string& text : *texts) {
            // Keeps the otherwise unused result alive, so the optimizer cannot drop the call being
            // timed.
            benchmark::DoNotOptimize(ParseTimeOut(text));
        }
    }
    CountParses(state, texts->size());
}

void BM_StrtodNearbyint(benchmark::State& state, const std::vector<std::string>* texts) {
    for (auto _ : state) {
        for (const std::string& text : *texts) {
            benchmark::DoNotOptimize(StrtodTimeOut(text.c_str()));
        }
    }
    CountParses(state, texts->size());
}

BENCHMARK_CAPTURE(BM_ParseTimeOut, table, &kTableTexts);
BENCHMARK_CAPTURE(BM_StrtodNearbyint, table, &kTableTexts);
BENCHMARK_CAPTURE(BM_ParseTimeOut, typical, &kTypicalTexts);
BENCHMARK_CAPTURE(BM_StrtodNearbyint, typical, &kTypicalTexts);

} // namespace

BENCHMARK_MAIN();
