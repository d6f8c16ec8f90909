#include <gtest/gtest.h>

#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "api/handlers/metrics.hpp"
#include "metrics/encoder.hpp"
#include "metrics/registry.hpp"
#include "pages_env.hpp"

namespace plumo::api::handlers::metrics {
namespace {

prometheus::MetricFamily gauge(std::string name, std::string label_name) {
    prometheus::MetricFamily family;
    family.name = std::move(name);
    family.help = "help";
    family.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric metric;
    metric.label.push_back({std::move(label_name), "v"});
    metric.gauge.value = 3;
    family.metric.push_back(metric);
    return family;
}

// The failure counter of the encoder, as the exposition shows it; 0 before its first count.
double encode_failures() {
    for (const auto& family : plumo::metrics::gather()) {
        if (family.name != "plumo_metrics_encode_failed_total") continue;
        double total = 0;
        for (const auto& metric : family.metric) total += metric.counter.value;
        return total;
    }
    return 0;
}

class MetricsHandler : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::enter_page_tree(); }
};

TEST_F(MetricsHandler, AnswersTheEncodedExpositionWithItsContentType) {
    std::vector<prometheus::MetricFamily> families{gauge("plumo_test_gauge", "VM")};
    std::string expected;
    ASSERT_FALSE(plumo::metrics::encode(families, expected));

    http::Response response = respond(families);
    EXPECT_EQ(response.status, 200u);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Content-Type");
    EXPECT_EQ(response.headers[0].second, plumo::metrics::CONTENT_TYPE);
    EXPECT_EQ(response.body_view(), expected);
}

TEST_F(MetricsHandler, RefusedFamiliesAnswerBadGatewayAndCountTheFailure) {
    struct Refused {
        const char* why;
        prometheus::MetricFamily family;
    };
    const Refused cases[] = {
        {"metric name with a space", gauge("plumo bad", "VM")},
        {"metric name starting with a digit", gauge("0plumo", "VM")},
        {"label name with a dash", gauge("plumo_ok", "V-M")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        double before = encode_failures();
        http::Response response = respond({gauge("plumo_fine", "VM"), c.family});
        EXPECT_EQ(response.status, 502u);
        EXPECT_TRUE(response.headers.empty());
        EXPECT_EQ(response.body_view(), testing::BADGATEWAY_PAGE);
        EXPECT_EQ(encode_failures(), before + 1);
    }
}

TEST_F(MetricsHandler, HandlerGathersTheProcessRegistry) {
    http::Response response = handler({"GET", "/metrics"});
    EXPECT_EQ(response.status, 200u);
    EXPECT_NE(response.body_view().find("\n# TYPE process_threads gauge\n"), std::string::npos);
}

}  // namespace
}  // namespace plumo::api::handlers::metrics
