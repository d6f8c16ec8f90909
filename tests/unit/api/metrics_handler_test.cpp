#include <gtest/gtest.h>

#include <string>

#include "api/handlers/metrics.hpp"
#include "metrics/encoder.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "pages_env.hpp"
#include "registry_reading.hpp"
#include "support.hpp"

namespace plumo::api::handlers::metrics {
namespace {

using plumo::metrics::Exposition;
using plumo::metrics::GaugeFamily;
using plumo::metrics::Registry;

void add_gauge(Registry& registry, std::string name, std::string label_name) {
    GaugeFamily(std::move(name), "help", {std::move(label_name)}, registry).with({"v"}).set(3);
}

// The failure counter of the encoder; 0 before its first count.
double encode_failures() {
    return testing::failures<errors::kind::MetricsEncode>().value_or(0);
}

class MetricsHandler : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::enter_page_tree(); }
};

TEST_F(MetricsHandler, AnswersTheExpositionPlainOrAsGzip) {
    Registry traffic, process;
    add_gauge(traffic, "plumo_test_gauge", "VM");
    add_gauge(process, "process_test_gauge", "VM");
    Registry whole;
    add_gauge(whole, "plumo_test_gauge", "VM");
    add_gauge(whole, "process_test_gauge", "VM");
    std::string expected;
    ASSERT_FALSE(plumo::metrics::encode(whole, expected));

    Exposition exposition({&traffic, &process});
    using Headers = std::vector<std::pair<std::string, std::string>>;
    http::Response plain = respond(exposition, false);
    EXPECT_EQ(plain.status, 200u);
    EXPECT_EQ(plain.headers, (Headers{{"Content-Type", "text/plain; version=0.0.4"}}));
    EXPECT_EQ(plain.body.text(), expected);

    http::Response gzip = respond(exposition, true);
    EXPECT_EQ(gzip.status, 200u);
    EXPECT_EQ(gzip.headers, (Headers{{"Content-Type", "text/plain; version=0.0.4"},
                                     {"Content-Encoding", "gzip"},
                                     {"Vary", "Accept-Encoding"}}));
    EXPECT_EQ(testing::gunzip(gzip.body.text()), expected);
}

TEST_F(MetricsHandler, RefusedFamiliesAnswerBadGatewayAndCountTheFailureEachTime) {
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
        Exposition exposition({&registry});
        for (bool gzip : {false, true}) {
            double before = encode_failures();
            http::Response response = respond(exposition, gzip);
            EXPECT_EQ(response.status, 502u);
            EXPECT_TRUE(response.headers.empty());
            EXPECT_EQ(response.body.text(), testing::BADGATEWAY_PAGE);
            EXPECT_EQ(encode_failures(), before + 1);
        }
    }
}

TEST_F(MetricsHandler, HandlerJoinsTheProcessMetricsAndReadsAcceptEncoding) {
    http::Response plain = handler({"GET", "/metrics", "identity"});
    EXPECT_EQ(plain.status, 200u);
    EXPECT_NE(plain.body.text().find("\n# TYPE process_threads gauge\n"), std::string::npos);
    http::Response gzip = handler({"GET", "/metrics", "deflate, gzip;q=0.5"});
    EXPECT_EQ(gzip.headers.at(1).first, "Content-Encoding");
    auto text = testing::gunzip(gzip.body.text());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\n# TYPE process_threads gauge\n"), std::string::npos);
}

}  // namespace
}  // namespace plumo::api::handlers::metrics
