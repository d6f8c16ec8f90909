// The exposition of 20,000 series in 10 families: our encoder against prometheus-cpp's own
// TextSerializer, on the same gathered families in the same process.
#include <benchmark/benchmark.h>
#include <prometheus/text_serializer.h>

#include <cstdlib>
#include <iostream>

#include "families.hpp"
#include "metrics/encoder.hpp"
#include "metrics/registry.hpp"

namespace {

const std::vector<prometheus::MetricFamily>& families() {
    static const auto gathered = plumo::bench::traffic_families(1125);
    return gathered;
}

size_t series_count() {
    size_t n = 0;
    for (const auto& f : families()) n += f.metric.size();
    return n;
}

void BM_PlumoEncode(benchmark::State& state) {
    for (auto _ : state) {
        std::string out;
        if (plumo::metrics::encode(families(), out)) state.SkipWithError("encoder refused");
        benchmark::DoNotOptimize(out.data());
        state.counters["bytes"] = static_cast<double>(out.size());
    }
    state.counters["series"] = static_cast<double>(series_count());
}

void BM_PrometheusTextSerializer(benchmark::State& state) {
    prometheus::TextSerializer serializer;
    for (auto _ : state) {
        std::string out = serializer.Serialize(families());
        benchmark::DoNotOptimize(out.data());
        state.counters["bytes"] = static_cast<double>(out.size());
    }
    state.counters["series"] = static_cast<double>(series_count());
}

// Gathering is not part of either encoder; shown so the page's whole cost is known.
void BM_Collect(benchmark::State& state) {
    families();
    for (auto _ : state) {
        auto gathered = plumo::metrics::registry().Collect();
        benchmark::DoNotOptimize(gathered.data());
    }
}

// What a pass pays per gauge once its series exist: 20,000 lookups by label values and stores.
void BM_SetGauges(benchmark::State& state) {
    families();
    for (auto _ : state) plumo::bench::set_traffic_gauges(1125);
}

BENCHMARK(BM_PlumoEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrometheusTextSerializer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Collect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetGauges)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
