#include "http_harness.hpp"

#include <dirent.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "../tests/support/socket_pair_exchange.hpp"
#include "check.hpp"
#include "http/connection.hpp"

namespace plumo::fuzz {
namespace {

constexpr size_t BIG_BODY = 300 * 1024;
// Generous per-response framing: status line or HEADERS, content length, DATA frame heads.
constexpr size_t RESPONSE_OVERHEAD = 2048;
constexpr auto CONNECTION_LIMIT = std::chrono::seconds(10);

size_t open_descriptors() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

http::Response answer(http::Request request, size_t& requests) {
    check(!request.method.empty(), "the handler gets a method");
    check(!request.target.empty(), "the handler gets a target");
    ++requests;
    static const auto big = std::make_shared<const std::string>(BIG_BODY, 'x');
    static const auto page = std::make_shared<const std::string>("<html>page</html>\n");
    http::Response response;
    if (request.target == "/big") {
        response.body = big;
        response.headers.emplace_back("Content-Type", "text/plain; version=0.0.4");
    } else if (request.target != "/empty") {
        response.body = page;
    }
    return response;
}

}  // namespace

Exchange serve_one_connection(std::string_view input, size_t chunk) {
    static boost::asio::io_context io;
    // The first socket brings up the reactor's own descriptors, which stay; from then on
    // each connection must give back all it took.
    static const bool ready = [] {
        ::signal(SIGPIPE, SIG_IGN);
        boost::asio::ip::tcp::socket warm_up(io);
        warm_up.open(boost::asio::ip::tcp::v4());
        return true;
    }();
    (void)ready;
    io.restart();
    size_t descriptors_before = open_descriptors();

    // The pieces of the input, each taken in before the next arrives.
    if (chunk == 0) chunk = std::max<size_t>(input.size(), 1);
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < input.size(); at += chunk) pieces.push_back(input.substr(at, chunk));
    Exchange exchange;
    auto exchanged = testing::exchange_over_socket_pair(
        io, pieces,
        [&exchange](http::Request request) {
            return answer(std::move(request), exchange.requests);
        },
        CONNECTION_LIMIT);
    exchange.output = std::move(exchanged.output);
    check(exchanged.settled, "the connection ends once the client has left");
    check(exchanged.closed, "the service closes its end");
    check(open_descriptors() == descriptors_before, "no descriptor outlives its connection");

    size_t answers = BIG_BODY + RESPONSE_OVERHEAD;
    // Control frames (SETTINGS and PING acknowledgements, GOAWAY, RST_STREAM) answer at
    // most a few bytes per byte of input.
    check(exchange.output.size() <= (exchange.requests + 1) * answers + 4 * input.size(),
          "the output is bounded by what was asked");
    return exchange;
}

Exchange serve_fuzz_input(std::string_view prefix, const uint8_t* data, size_t size) {
    if (size == 0) return serve_one_connection(prefix, 0);
    std::string input(prefix);
    input.append(reinterpret_cast<const char*>(data + 1), size - 1);
    // At most 64 pieces, so a large input split small does not cost seconds.
    size_t chunk = data[0] == 0 ? 0 : std::max<size_t>(data[0], input.size() / 64);
    return serve_one_connection(input, chunk);
}

}  // namespace plumo::fuzz
