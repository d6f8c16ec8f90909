#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace plumo::http {

// The web configuration file that Prometheus exporters share (YAML): the same keys with the
// same meanings, and a key the format does not know is refused rather than ignored.

// tls_server_config.client_auth_type.
enum class ClientAuth {
    no_client_cert,               // "NoClientCert" (the default)
    request_client_cert,          // "RequestClientCert": asked for, neither required nor verified
    require_any_client_cert,      // "RequireAnyClientCert": required, not verified
    verify_client_cert_if_given,  // "VerifyClientCertIfGiven"
    require_and_verify_client_cert,  // "RequireAndVerifyClientCert"
};

// tls_server_config.min_version and max_version: "TLS10" to "TLS13".
enum class TlsVersion { tls10, tls11, tls12, tls13 };

struct TlsServerConfig {
    // Paths as written, made absolute against the configuration file's own directory when
    // they are relative.
    std::string cert_file;
    std::string key_file;
    ClientAuth client_auth_type = ClientAuth::no_client_cert;
    std::string client_ca_file;  // empty when absent
    // A client certificate must carry one of these as a DNS name, e-mail address, IP address
    // or URI in its subject alternative names; empty: any.
    std::vector<std::string> client_allowed_sans;
    TlsVersion min_version = TlsVersion::tls12;
    std::optional<TlsVersion> max_version;  // none: the newest the library has
    // Cipher suite names as the format writes them (IANA names such as
    // "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"); empty: the library's defaults. They govern
    // TLS 1.2 and older; TLS 1.3 suites are not configurable.
    std::vector<std::string> cipher_suites;
    // Group names as the format writes them ("CurveP256", "CurveP384", "CurveP521",
    // "X25519"); empty: the library's defaults.
    std::vector<std::string> curve_preferences;
    bool prefer_server_cipher_suites = true;
};

struct HttpServerConfig {
    // HTTP/2: chosen by ALPN "h2" under TLS, by the client preface in clear text.
    bool http2 = true;
    // Extra headers on every response, in name order.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct WebConfig {
    // None: the endpoint speaks clear text.
    std::optional<TlsServerConfig> tls_server_config;
    HttpServerConfig http_server_config;
    // User name to bcrypt hash; empty: no basic auth.
    std::map<std::string, std::string> basic_auth_users;
};

// Why a file was refused: the key concerned, dotted from the top ("tls_server_config.
// min_version"), empty for the file as a whole, and the reason.
struct WebConfigError {
    std::string key;
    std::string reason;
};

// Parses the file's text. Relative paths are taken against `directory`.
util::Result<WebConfig, WebConfigError> parse_web_config(std::string_view text,
                                                         const std::string& directory);

// Reads and parses the file at `path`; the error names the key where there is one.
util::Result<WebConfig, WebConfigError> load_web_config(const std::string& path);

}  // namespace plumo::http
