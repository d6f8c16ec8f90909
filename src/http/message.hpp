#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ip.hpp"

namespace plumo::http {

// What the handlers see of a request. Headers and body are not carried: nothing routes on
// them, and the transport discards request bodies as they arrive.
struct Request {
    std::string method;
    // The request target as sent: origin form "/p?q", absolute form "http://h/p", authority
    // form "h:80" or "*". HTTP/2 gives :path, or :authority for CONNECT.
    std::string target;
};

// A complete response. The transport adds the framing (content length) itself.
struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // Shared with the page store or the exposition buffer, so sending copies nothing; null
    // or empty means no body.
    std::shared_ptr<const std::string> body;

    std::string_view body_view() const {
        return body ? std::string_view(*body) : std::string_view();
    }
};

// The handler of one connection: maps each request to its response. Built per connection,
// it already knows the client's address; the transport knows nothing of routing.
using Service = std::function<Response(Request)>;

// Builds the handler of each accepted connection from the client's address as the socket
// reports it (an IPv4 client of an IPv6 listener stays IPv4-mapped). Called once per
// connection, so what a handler needs is set up then and not again for every request.
using ServiceFactory = std::function<Service(const util::IpAddr& client)>;

}  // namespace plumo::http
