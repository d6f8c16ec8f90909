#pragma once

#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace plumo::api::handlers::metrics {

// "../static/badgateway.html", answered when the exposition cannot be encoded.
std::shared_ptr<const std::string> HTML_DATA();

// The exposition of every family of the process registry, gathered afresh.
http::Response handler(http::Request request);

// The response for these families: 200 with the text exposition, or, when the encoder
// refuses them, MetricsEncode raised under the "http" target and 502 with the bad-gateway
// page.
http::Response respond(const std::vector<prometheus::MetricFamily>& families);

}  // namespace plumo::api::handlers::metrics
