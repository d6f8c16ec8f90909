#pragma once

#include <amqp.h>

#include <chrono>
#include <optional>
#include <string>

#include "config/amqp_endpoint.hpp"
#include "errors/result.hpp"
#include "pkg/amqp/address.hpp"

namespace plumo::pkg::amqp {

// Opens the connection's socket to the broker within `timeout`, which bounds the TCP
// connection and, over TLS, the handshake as well. With `tls` (which an "amqps" address must
// have, and an "amqp" one must not) the broker must speak TLS 1.2 or later and present a
// certificate that chains to the CA file and names the host it was reached by: a host name
// among the certificate's DNS names, an IP address among its IP addresses. The client
// certificate is presented when there is one. On failure returns why, as the client's error
// with what OpenSSL found wrong.
errors::Result<void, std::string> open_socket(amqp_connection_state_t connection,
                                              const BrokerAddress& address,
                                              const std::optional<config::AmqpTls>& tls,
                                              std::chrono::milliseconds timeout);

// `cause` followed by the reason OpenSSL last recorded on this thread, if any: a broker that
// refuses us inside TLS (no client certificate, say) says so only in its alert, which reaches
// us at the first read after the handshake. The record is cleared.
std::string with_tls_reason(std::string cause);

}  // namespace plumo::pkg::amqp
