#include "tls_connection.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "basic_header.hpp"
#include "support.hpp"

namespace plumo::testing {

TlsConnection::TlsConnection(uint16_t port, const TlsClient& setup)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), context_(client_context(setup)) {
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    ssl_.reset(SSL_new(context_.get()));
    if (!setup.trusted_ca.empty()) SSL_set1_host(ssl_.get(), "localhost");
    SSL_set_fd(ssl_.get(), fd_);
    connected_ = SSL_connect(ssl_.get()) == 1;
}

std::string TlsConnection::peer_subject() const {
    const X509* certificate = ssl_ ? SSL_get0_peer_certificate(ssl_.get()) : nullptr;
    if (certificate == nullptr) return {};
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    return subject;
}

TlsConnection::~TlsConnection() {
    ssl_.reset();
    ::close(fd_);
}

int TlsConnection::get(const std::string& path, const std::string& credentials) {
    if (!connected_) return 0;
    auto fail = [this] {
        connected_ = false;
        return 0;
    };
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!credentials.empty()) request += "Authorization: " + basic(credentials) + "\r\n";
    request += "\r\n";
    if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) {
        return fail();
    }
    // The head, then as much body as Content-Length says.
    auto read_more = [&] {
        char buffer[16384];
        int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    };
    size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more()) return fail();
    }
    std::string head = pending_.substr(0, head_end);
    size_t length = 0;
    size_t field = head.find("\r\nContent-Length: ");
    if (field == std::string::npos) field = head.find("\r\ncontent-length: ");
    if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 18, nullptr, 10);
    while (pending_.size() < head_end + 4 + length) {
        if (!read_more()) return fail();
    }
    pending_.erase(0, head_end + 4 + length);
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return fail();
    return std::atoi(head.c_str() + 9);
}

}  // namespace plumo::testing
