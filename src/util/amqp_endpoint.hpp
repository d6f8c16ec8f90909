#pragma once

#include <optional>
#include <string>

namespace plumo::util {

// The broker's TLS: the CA its certificate must chain to, and the client certificate with its
// key when the broker asks for one.
struct AmqpTls {
    struct ClientCert {
        std::string cert_file;
        std::string key_file;
    };
    std::string ca_file;
    std::optional<ClientCert> client;
};

// Where the collection task connects, as one value. The URI carries the password and goes
// into no log line; the masked URI is the same URI with "***" in the password's place, built
// beside it from the same parts, and is the only form the log shows. TLS is present exactly
// when the URI's scheme is "amqps".
struct AmqpEndpoint {
    std::string uri;
    std::string masked_uri;
    std::optional<AmqpTls> tls;
};

}  // namespace plumo::util
