#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "config/web_config.hpp"
#include "util/result.hpp"

namespace plumo::http::tls {

// The endpoint's TLS server context, built from tls_server_config:
// - the certificate chain, leaf first, and its key, which must match it: from cert_file and
//   key_file, or from the PEM text of cert and key when no file is named. A key protected by
//   a passphrase is refused (nothing could type it in).
// - min_version and max_version bound the protocol versions. OpenSSL 3 speaks TLS 1.0 and
//   1.1 only at security level 0, so a min_version below TLS12 lowers the context to it.
// - cipher_suites (for TLS 1.2 and older; TLS 1.3 names are accepted and change nothing),
//   curve_preferences, and prefer_server_cipher_suites as the server's order.
// - client_auth_type: RequestClientCert asks for a certificate and neither requires nor
//   verifies it; RequireAnyClientCert requires one without verifying it;
//   VerifyClientCertIfGiven verifies one when given; RequireAndVerifyClientCert requires and
//   verifies it. Verifying means a chain to the authorities of client_ca_file (or client_ca),
//   whose names are also sent to the client as the ones accepted; without either, to the
//   system's authorities, as the format has it. client_allowed_sans, when given, is matched
//   against the client leaf's DNS, e-mail, IP and URI names in the handshake itself, and a
//   client must then send a certificate, so a refused client fails the handshake (under
//   TLS 1.3 a client may only learn it at its first read).
// - ALPN: "h2" when the client offers it and `http2` is on, else "http/1.1" when offered,
//   else none (the connection speaks HTTP/1.1); see Stream::alpn.
// - No session resumption, neither by tickets nor by a session cache: every connection is a
//   full handshake checked against the files as they are now, and there are no ticket keys
//   to keep secret. Scrapers keep their connections open, so this costs them little.
// - Client-initiated renegotiation is refused.
//
// What the context's callbacks read is owned by the OpenSSL context itself and freed with
// it, and every SSL object made from the context holds a reference to it, so a connection
// stays sound after the context has been replaced. A connection should still keep the
// shared_ptr for its life.
//
// The error names the key concerned, where it stands in the configuration file, and OpenSSL's
// reason, e.g. "tls_server_config.key_file (line 3, column 13): does not match the certificate
// of tls_server_config.cert_file (line 2, column 14)"; never a path or a text of the file.
util::Result<std::shared_ptr<boost::asio::ssl::context>, std::string> build_server_context(
    const config::TlsServerConfig& config, bool http2);

}  // namespace plumo::http::tls
