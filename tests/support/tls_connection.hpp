#pragma once

#include <cstdint>
#include <string>

#include "tls_handshake.hpp"

namespace plumo::testing {

// One HTTPS/1.1 connection to 127.0.0.1:port that stays open between requests, for what curl
// cannot do: ask, let the server's configuration change, and ask again on the same connection.
// The server is verified as "localhost" when the setup trusts a CA. Blocking, with a 10 s
// time-out on every read.
class TlsConnection {
  public:
    TlsConnection(uint16_t port, const TlsClient& setup);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // The handshake completed.
    bool connected() const { return connected_; }
    // The subject of the certificate the server presented ("/CN=server"); empty without one.
    std::string peer_subject() const;

    // GET `path` with basic auth `credentials` ("user:password", as curl -u takes them; none
    // when empty); the response's status, or 0 when no whole response came (the connection is
    // then closed).
    int get(const std::string& path, const std::string& credentials = {});

  private:
    int fd_ = -1;
    SslContextPtr context_;
    SslPtr ssl_;
    bool connected_ = false;
    std::string pending_;  // bytes read past the last response
};

}  // namespace plumo::testing
