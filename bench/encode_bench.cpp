// The exposition of 20,000 series in 10 families: ours, written straight from our registry,
// against prometheus-cpp's own TextSerializer on the same series gathered from its registry,
// in the same process.
#include <benchmark/benchmark.h>
#include <prometheus/text_serializer.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "families.hpp"
#include "metrics/encoder.hpp"
#include "metrics/gzip_member.hpp"
#include "metrics/registry.hpp"

namespace {

constexpr size_t VMS = 1125;

const std::vector<prometheus::MetricFamily>& families() {
    static const auto gathered = plumo::bench::reference_families(VMS);
    return gathered;
}

const plumo::metrics::Registry& ours() {
    static const bool filled = (plumo::bench::set_traffic_gauges(VMS), true);
    (void)filled;
    return plumo::metrics::registry();
}

// The bytes and series (lines that are not comments) of the page an encoder wrote, counted on
// the page itself, so that the two encoders' pages can be compared by what they hold.
void count_page(benchmark::State& state, std::string_view page) {
    size_t series = 0;
    for (size_t at = 0; at < page.size();) {
        size_t end = page.find('\n', at);
        if (end == std::string_view::npos) end = page.size();
        if (end > at && page[at] != '#') ++series;
        at = end + 1;
    }
    state.counters["bytes"] = static_cast<double>(page.size());
    state.counters["series"] = static_cast<double>(series);
}

void BM_PlumoEncode(benchmark::State& state) {
    std::string page;
    for (auto _ : state) {
        std::string out;
        if (plumo::metrics::encode(ours(), out)) state.SkipWithError("encoder refused");
        benchmark::DoNotOptimize(out.data());
        page.swap(out);
    }
    count_page(state, page);
}

// What the service does once per pass (when a scrape follows): the page into chunks, with
// where each family begins.
void BM_EncodeChunked(benchmark::State& state) {
    for (auto _ : state) {
        plumo::util::ChunkedText out;
        std::vector<plumo::metrics::FamilyStart> starts;
        if (plumo::metrics::encode(ours(), out, starts)) state.SkipWithError("encoder refused");
        benchmark::DoNotOptimize(out.size());
    }
}

// And once per pass for gzip scrapers: the page compressed as one segment of a gzip member.
void BM_GzipPage(benchmark::State& state) {
    plumo::util::ChunkedText page;
    std::vector<plumo::metrics::FamilyStart> starts;
    if (plumo::metrics::encode(ours(), page, starts)) state.SkipWithError("encoder refused");
    std::vector<std::string_view> views = page.views();
    for (auto _ : state) {
        auto segment = plumo::metrics::deflate_segment(views);
        benchmark::DoNotOptimize(segment.crc);
        state.counters["bytes"] = static_cast<double>(segment.bytes.size());
    }
    state.counters["plain_bytes"] = static_cast<double>(page.size());
}

void BM_PrometheusTextSerializer(benchmark::State& state) {
    prometheus::TextSerializer serializer;
    std::string page;
    for (auto _ : state) {
        std::string out = serializer.Serialize(families());
        benchmark::DoNotOptimize(out.data());
        page.swap(out);
    }
    count_page(state, page);
}

// The reference gathers its registry before serializing; ours has no such step. Shown so the
// reference page's whole cost is known.
void BM_Collect(benchmark::State& state) {
    families();
    for (auto _ : state) {
        auto gathered = plumo::bench::gather_reference();
        benchmark::DoNotOptimize(gathered.data());
    }
}

// What a pass pays per gauge once its series exist: 20,000 lookups by label values and stores.
void BM_SetGauges(benchmark::State& state) {
    ours();
    for (auto _ : state) plumo::bench::set_traffic_gauges(VMS);
}

BENCHMARK(BM_PlumoEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeChunked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrometheusTextSerializer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Collect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetGauges)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
