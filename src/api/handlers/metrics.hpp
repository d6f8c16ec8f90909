#pragma once

#include <memory>
#include <string>

#include "http/message.hpp"
#include "metrics/exposition.hpp"

namespace plumo::api::handlers::metrics {

// "../static/badgateway.html", answered when the exposition cannot be encoded.
std::shared_ptr<const std::string> HTML_DATA();

// The exposition of the process registry, with the process metrics read afresh (at most once
// a second), gzip-compressed when the request's Accept-Encoding admits it.
http::Response handler(http::Request request);

// The response for this exposition: 200 with the text format (as one gzip member when `gzip`)
// or, when the encoder refuses a family, MetricsEncode reported (under the "http" target) and
// 502 with the bad-gateway page.
http::Response respond(plumo::metrics::Exposition& exposition, bool gzip);

}  // namespace plumo::api::handlers::metrics
