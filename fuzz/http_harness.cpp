#include "http_harness.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "check.hpp"
#include "http/connection.hpp"

namespace plumo::fuzz {
namespace {

using boost::system::error_code;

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

// Reads from the client end until the service closes, keeping what arrives.
void read_all(boost::asio::local::stream_protocol::socket& client, std::array<char, 65536>& buf,
              std::string& out, bool& ended) {
    client.async_read_some(boost::asio::buffer(buf), [&](error_code ec, size_t n) {
        out.append(buf.data(), n);
        if (ec) {
            ended = true;
            return;
        }
        read_all(client, buf, out, ended);
    });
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

    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    Exchange exchange;
    {
        boost::asio::ip::tcp::socket server(boost::asio::make_strand(io));
        server.assign(boost::asio::ip::tcp::v4(), fds[0]);
        boost::asio::local::stream_protocol::socket client(io);
        client.assign(boost::asio::local::stream_protocol(), fds[1]);
        http::serve_connection(std::move(server), [&exchange](http::Request request) {
            return answer(std::move(request), exchange.requests);
        });

        std::array<char, 65536> buf;
        bool ended = false;
        read_all(client, buf, exchange.output, ended);
        auto deadline = std::chrono::steady_clock::now() + CONNECTION_LIMIT;
        if (chunk == 0) chunk = input.size();
        for (size_t at = 0; at < input.size() && !ended; at += chunk) {
            bool written = false;
            boost::asio::async_write(client, boost::asio::buffer(input.substr(at, chunk)),
                                     [&](error_code, size_t) { written = true; });
            while (!written && std::chrono::steady_clock::now() < deadline) {
                io.run_one_for(std::chrono::milliseconds(100));
            }
            // Let the service take the piece in before the next one arrives.
            io.poll();
        }
        error_code ignored;
        client.shutdown(boost::asio::socket_base::shutdown_send, ignored);
        while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
            io.run_for(std::chrono::milliseconds(100));
        }
        check(io.stopped(), "the connection ends once the client has left");
        check(ended, "the service closes its end");
    }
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
