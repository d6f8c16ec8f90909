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
// same meanings, and a key the format does not know is refused rather than ignored. The keys
// of the format that this exporter does not implement (inline "cert", "key" and "client_ca",
// "rate_limit") are refused as not supported. A key given no value ("key:" or "key: ~")
// counts as absent, and an empty file is a configuration with every default: clear text, no
// basic auth.

// tls_server_config.client_auth_type.
enum class ClientAuth {
    no_client_cert,               // "NoClientCert" (the default)
    request_client_cert,          // "RequestClientCert": asked for, neither required nor verified
    require_any_client_cert,      // "RequireAnyClientCert" (or its old name "RequireClientCert"):
                                  // required, not verified
    verify_client_cert_if_given,  // "VerifyClientCertIfGiven"
    require_and_verify_client_cert,  // "RequireAndVerifyClientCert"
};

// Whether a client must send a certificate, and whether one that it sends is verified.
bool requires_client_certificate(ClientAuth mode);
bool verifies_client_certificate(ClientAuth mode);

// tls_server_config.min_version and max_version: "TLS10" to "TLS13".
enum class TlsVersion { tls10, tls11, tls12, tls13 };

// Present only when the section turns TLS on, that is when it gives cert_file, key_file,
// client_ca_file or client_auth_type; a section without any of them leaves the endpoint in
// clear text, as the format does. Once on, the file is refused when cert_file or key_file is
// missing, when client_ca_file comes with NoClientCert, when a verifying client_auth_type has
// no client_ca_file, when client_allowed_sans comes with a client_auth_type that lets a client
// send no certificate, or when min_version is newer than max_version.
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
    // Extra headers on every response, in name order. Only Content-Security-Policy,
    // X-Frame-Options ("deny" or "sameorigin", any case), X-Content-Type-Options ("nosniff"),
    // X-XSS-Protection and Strict-Transport-Security may be set, spelt as here; a blank value
    // sets nothing, and a value with control characters is refused.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct WebConfig {
    // None: the endpoint speaks clear text.
    std::optional<TlsServerConfig> tls_server_config;
    HttpServerConfig http_server_config;
    // User name to bcrypt hash; empty: no basic auth. Checked at load: a name with ':' (basic
    // auth could never send it) and a value that is not a "$2a$", "$2b$" or "$2y$" bcrypt
    // hash (no password would ever match) are refused. Messages never quote a hash.
    std::map<std::string, std::string> basic_auth_users;
};

// Why a file was refused: the key concerned, dotted from the top ("tls_server_config.
// min_version"), empty for the file as a whole (a YAML syntax error, with its line and
// column), and the reason.
struct WebConfigError {
    std::string key;
    std::string reason;
};

// Parses the file's text. Relative paths are taken against `directory`.
util::Result<WebConfig, WebConfigError> parse_web_config(std::string_view text,
                                                         const std::string& directory);

// Reads and parses the file at `path`, relative paths in it taken against its directory made
// absolute; the error names the key where there is one.
util::Result<WebConfig, WebConfigError> load_web_config(const std::string& path);

}  // namespace plumo::http
