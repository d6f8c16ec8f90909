#pragma once

#include <string_view>

namespace plumo::http {

// Whether a response may go gzip-compressed to a request with this Accept-Encoding field
// (empty when the request has none, which asks for no coding). The weight of gzip is that of
// "gzip" or its alias "x-gzip", else that of "*", else 0; the weight of identity is that of
// "identity", else that of "*", else it is acceptable without a weight. Gzip is admitted when
// its weight is above 0 and not below identity's. Names and "q" are compared without regard to
// case; elements with a malformed weight are ignored, other parameters too.
bool admits_gzip(std::string_view accept_encoding);

}  // namespace plumo::http
