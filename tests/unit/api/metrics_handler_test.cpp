#include <gtest/gtest.h>

#include <string>

#include "api/handlers/metrics.hpp"
#include "metrics/encoder.hpp"
#include "metrics/registry.hpp"
#include "pages_env.hpp"

namespace plumo::api::handlers::metrics {
namespace {

using plumo::metrics::GaugeFamily;
using plumo::metrics::Registry;

void add_gauge(Registry& registry, std::string name, std::string label_name) {
    GaugeFamily(std::move(name), "help", {std::move(label_name)}, registry).with({"v"}).set(3);
}

// The failure counter of the encoder, as the exposition shows it; 0 before its first count.
double encode_failures() {
    double total = 0;
    plumo::metrics::registry().read([&](const auto& families) {
        for (const auto& family : families) {
            if (family->name != "plumo_metrics_encode_failed_total") continue;
            for (const auto& [labels, metric] : family->series) total += metric.value();
        }
    });
    return total;
}

class MetricsHandler : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::enter_page_tree(); }
};

TEST_F(MetricsHandler, AnswersTheEncodedExpositionWithItsContentType) {
    Registry registry;
    add_gauge(registry, "plumo_test_gauge", "VM");
    std::string expected;
    ASSERT_FALSE(plumo::metrics::encode(registry, expected));

    http::Response response = respond(registry);
    EXPECT_EQ(response.status, 200u);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Content-Type");
    EXPECT_EQ(response.headers[0].second, plumo::metrics::CONTENT_TYPE);
    EXPECT_EQ(response.body_view(), expected);
}

TEST_F(MetricsHandler, RefusedFamiliesAnswerBadGatewayAndCountTheFailure) {
    const std::pair<const char*, const char*> cases[] = {
        {"plumo bad", "VM"},  // a space in the metric name
        {"0plumo", "VM"},     // a metric name starting with a digit
        {"plumo_ok", "V-M"},  // a dash in the label name
    };
    for (const auto& [name, label] : cases) {
        SCOPED_TRACE(name);
        Registry registry;
        add_gauge(registry, "plumo_fine", "VM");
        add_gauge(registry, name, label);
        double before = encode_failures();
        http::Response response = respond(registry);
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
