#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tls_pki.hpp"

namespace plumo::testing {

// A TLS client, as a test sets it up.
struct TlsClient {
    std::filesystem::path trusted_ca;         // verifies the server as "localhost"; empty: no check
    std::optional<TlsPki::Leaf> certificate;  // sent when the server asks for one
    std::vector<std::string> alpn;            // offered, in order
    int min_version = 0;                      // TLS1_2_VERSION...; 0: the library's bound
    int max_version = 0;
    std::string ciphers;  // TLS 1.2 and older, OpenSSL names in preference order; empty: default
    std::string groups;   // empty: default
};

struct TlsOutcome {
    bool client_ok = false;
    bool server_ok = false;
    std::string client_error;  // OpenSSL's reasons
    std::string server_error;
    std::string protocol;                       // ALPN, empty for none
    std::string version;                        // "TLSv1.3"
    std::string cipher;                         // OpenSSL's name
    std::string group;                          // the key exchange group, "P-384"
    std::vector<std::string> authorities_sent;  // the client authority names the server sent
};

struct SslFree {
    void operator()(SSL_CTX* p) const;
    void operator()(SSL* p) const;
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A client context set up as `client` says.
SslContextPtr client_context(const TlsClient& client);

// One handshake between `client` and an SSL made from `server`, in this thread over a pair
// of memory BIOs; a client refused after its own handshake is over (TLS 1.3) shows as
// server_ok false.
TlsOutcome tls_handshake(SSL_CTX* server, const TlsClient& client);

}  // namespace plumo::testing
