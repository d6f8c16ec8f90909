#pragma once

#include <memory>
#include <string>

#include "http/message.hpp"
#include "metrics/registry.hpp"

namespace plumo::api::handlers::metrics {

// "../static/badgateway.html", answered when the exposition cannot be encoded.
std::shared_ptr<const std::string> HTML_DATA();

// The exposition of the process registry, with the process metrics read afresh.
http::Response handler(http::Request request);

// The response for this registry: 200 with the text exposition, or, when the encoder
// refuses a family, MetricsEncode raised under the "http" target and 502 with the
// bad-gateway page.
http::Response respond(const plumo::metrics::Registry& registry);

}  // namespace plumo::api::handlers::metrics
