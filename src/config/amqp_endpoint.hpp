#pragma once

#include <optional>
#include <string>

namespace plumo::config {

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

// What the publisher asks of every broker it connects to. The defaults are a connection
// without client-supplied properties and documents that count as published once written.
struct AmqpSession {
    // Sent as the client property "connection_name", which the broker shows for the connection.
    std::optional<std::string> connection_name;
    // Publisher confirms: the channel in confirm mode, documents persistent and mandatory, and
    // a document published only once the broker has acknowledged it.
    bool confirm = false;
};

// One broker the collection task may connect to, as one value. The URI carries the password and
// goes into no log line; the masked URI is the same URI with "***" in the password's place,
// built beside it from the same parts, and is the only form the log shows. TLS is present
// exactly when the URI's scheme is "amqps".
struct AmqpEndpoint {
    std::string uri;
    std::string masked_uri;
    std::optional<AmqpTls> tls;
    AmqpSession session;
    // When set, the password is this file's content (one trailing newline removed), read at
    // each connection attempt and put where the URI's (empty) password stands, so that a
    // rotated password is used at the next attempt.
    std::optional<std::string> password_file;
};

}  // namespace plumo::config
