#include "http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "http/burst_relief.hpp"
#include "http/connection.hpp"
#include "http/connection_table.hpp"
#include "http/extra_headers.hpp"
#include "http/loop_spread.hpp"

namespace plumo::http {
namespace {

using boost::asio::ip::tcp;

tcp::endpoint to_endpoint(const util::SocketAddr& address) {
    if (address.ip.family == util::IpAddr::Family::v4) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy_n(address.ip.bytes.begin(), bytes.size(), bytes.begin());
        return {boost::asio::ip::address_v4(bytes), address.port};
    }
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy_n(address.ip.bytes.begin(), bytes.size(), bytes.begin());
    return {boost::asio::ip::address_v6(bytes), address.port};
}

// The peer as the socket reports it: an IPv4 client of an IPv6 listener stays IPv4-mapped.
util::IpAddr to_ip(const boost::asio::ip::address& address) {
    util::IpAddr ip;
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    } else {
        ip.family = util::IpAddr::Family::v6;
        auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    }
    return ip;
}

// The service of one connection with `headers` added to every response it gives.
Service with_headers(
    Service service,
    std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> headers) {
    return with_extra_headers(std::move(service), std::move(headers));
}

enum class AcceptFailure { skip_connection, out_of_descriptors, pause, stop };

AcceptFailure classify(int error_number) {
    switch (error_number) {
        // The connection being accepted failed, or a network error it carried (accept(2)
        // passes those on); the listener itself is fine.
        case ECONNABORTED:
        case ECONNRESET:
        case EPROTO:
        case EPERM:
        case EAGAIN:
        case EINTR:
        case ETIMEDOUT:
        case ENETDOWN:
        case ENETUNREACH:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
            return AcceptFailure::skip_connection;
        // Not a listening socket any more: no amount of waiting helps.
        case EBADF:
        case ENOTSOCK:
        case EINVAL:
        case EFAULT:
            return AcceptFailure::stop;
        // The descriptor table is full: an idle connection can make room.
        case EMFILE:
        case ENFILE:
            return AcceptFailure::out_of_descriptors;
        // Resource exhaustion (ENOBUFS, ENOMEM) and anything unknown.
        default:
            return AcceptFailure::pause;
    }
}

}  // namespace

util::Result<tcp::acceptor, std::string> bind_listener(boost::asio::io_context& io,
                                                       const util::SocketAddr& address) {
    tcp::endpoint endpoint = to_endpoint(address);
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return std::string(std::strerror(errno));
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return ec.message();
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) return ec.message();
    return acceptor;
}

util::Result<void, std::string> serve(boost::asio::io_context& io, tcp::acceptor& acceptor,
                                      ServiceFactory service_for, const ServerSettings& settings) {
    boost::asio::io_context* loops[] = {&io};
    return serve(loops, acceptor, std::move(service_for), settings);
}

util::Result<void, std::string> serve(std::span<boost::asio::io_context* const> loops,
                                      tcp::acceptor& acceptor, ServiceFactory service_for,
                                      const ServerSettings& settings) {
    boost::system::error_code ec;
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) return ec.message();
    if (loops.empty()) return std::string("no event loop to serve on");
    auto spread = std::make_shared<LoopSpread>(loops);
    BurstRelief relief(*loops.front());
    auto table = std::make_shared<ConnectionTable>(connection_bound());
    // Every entry stays idle: a newcomer sheds the handshake under way longest.
    auto handshakes = settings.connection.tls_context
                          ? std::make_shared<ConnectionTable>(settings.max_handshakes)
                          : nullptr;
    auto headers = settings.headers.empty()
                       ? nullptr
                       : std::make_shared<const std::vector<std::pair<std::string, std::string>>>(
                             settings.headers);
    for (;;) {
        // accept4 rather than the acceptor's accept, so the connection is close-on-exec
        // from the start: helper processes must not inherit client sockets.
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int error_number = errno;
            switch (classify(error_number)) {
                case AcceptFailure::skip_connection:
                    continue;
                case AcceptFailure::out_of_descriptors:
                    // The shed connection's descriptor is free once its loop has closed it.
                    if (table->shed_idle()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    continue;
                case AcceptFailure::pause:
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    continue;
                case AcceptFailure::stop:
                    return std::string(std::strerror(error_number));
            }
        }
        size_t loop = spread->choose();
        Socket socket(spread->loop(loop).get_executor());
        socket.assign(local.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        // Responses go out as they are written: with Nagle's algorithm the short last segment
        // of a page (or of each TLS record) waits for the client's delayed acknowledgement, up
        // to 40 ms a scrape. Each write is already as large as the response allows.
        socket.set_option(tcp::no_delay(true), ec);
        tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) continue;  // already gone
        util::IpAddr client = to_ip(peer.address());
        bool preferred = settings.preferred && settings.preferred(client);
        auto slot =
            table->open(preferred, socket.get_executor(), spread->hold(loop, relief.hold()));
        if (!slot) continue;  // full of connections that may not go for this client
        std::shared_ptr<ConnectionSlot> handshake;
        if (handshakes) {
            handshake = handshakes->open(preferred, socket.get_executor(), nullptr);
            if (!handshake) continue;  // full of handshakes of clients that come first
        }
        Service service = service_for(client);
        auto added = settings.headers_now ? settings.headers_now() : headers;
        if (added && !added->empty()) service = with_headers(std::move(service), std::move(added));
        serve_connection(std::move(socket), std::move(service), settings.connection,
                         std::move(slot), std::move(handshake));
    }
}

}  // namespace plumo::http
