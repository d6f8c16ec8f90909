#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace plumo::config {

// The web configuration file that Prometheus exporters share (YAML): the same keys with the
// same meanings, and a key the format does not know is refused rather than ignored. A key given
// no value ("key:" or "key: ~") counts as absent, and an empty file is a configuration with
// every default: clear text, no basic auth, no rate limit.
//
// No message about the file quotes a value from it (a private key or a password hash may have
// been pasted into the wrong place, or the wrong file given): messages name the key, its line
// and column, and the kind of value expected.

// Where a key or value stands in the file, counted from 1; 0 when it is not from the file.
struct Position {
    int line = 0;
    int column = 0;

    bool operator==(const Position&) const = default;
};

// "tls_server_config.key_file (line 3, column 13)", or the key alone without a position.
std::string describe_key(std::string_view key, Position position);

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
// The name the format documents for `mode`.
std::string_view client_auth_name(ClientAuth mode);

// tls_server_config.min_version and max_version: "TLS10" to "TLS13".
enum class TlsVersion { tls10, tls11, tls12, tls13 };

// Present only when the section turns TLS on, that is when it gives a certificate, a key, a
// client authority (as a file or as PEM text) or a client auth type; a section without any of
// them leaves the endpoint in clear text, as the format does. Once on, the file is refused
// when the certificate or the key is missing, when a client authority comes with NoClientCert,
// when min_version is newer than max_version, or when HTTP/2 is on and cipher_suites leaves
// TLS 1.2 without the suite HTTP/2 requires.
struct TlsServerConfig {
    // Paths as written, made absolute against the configuration file's own directory when
    // they are relative; empty when absent.
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
    // PEM text given in the file itself, used when the matching *_file is absent (the file wins
    // when both are given, as the format does). `key` is a secret.
    std::string cert;
    std::string key;
    std::string client_ca;
    ClientAuth client_auth_type = ClientAuth::no_client_cert;
    // None: any client certificate. Given (the empty list too): a client is admitted only with
    // a certificate that carries one of these as a DNS name, e-mail address, IP address or URI
    // in its subject alternative names, so an empty list admits no certificate at all. The
    // format checks the names whenever the client auth type asks for a certificate, and then a
    // client that sends none is refused; with NoClientCert they have no effect.
    std::optional<std::vector<std::string>> client_allowed_sans;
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

    // Where each key of the section was given ("cert_file", "key"...), for messages.
    std::map<std::string, Position, std::less<>> positions;
    // describe_key for the section's `name`: "tls_server_config.key_file (line 3, column 13)".
    std::string describe(std::string_view name) const;
    // Whether client certificates are verified against the system's certificate authorities:
    // a verifying client auth type without client_ca_file or client_ca, as the format does.
    bool verifies_against_system_store() const;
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

// rate_limit: one token bucket for the whole endpoint, as the format defines it. It holds
// `burst` tokens and starts full; a token comes back every `interval`; a request that finds it
// empty is answered 429. An interval of 0 (or less) turns the limit off; with the limit on, a
// burst of 0 (or less) leaves no token for any request.
struct RateLimitConfig {
    std::chrono::nanoseconds interval{0};
    int64_t burst = 0;

    bool on() const { return interval.count() > 0; }
    bool operator==(const RateLimitConfig&) const = default;
};

struct WebConfig {
    // None: the endpoint speaks clear text.
    std::optional<TlsServerConfig> tls_server_config;
    HttpServerConfig http_server_config;
    // User name to bcrypt hash; empty: no basic auth. Checked at load: a name with ':' (basic
    // auth could never send it) and a value that is not a "$2a$", "$2b$" or "$2y$" bcrypt
    // hash (no password would ever match) are refused.
    std::map<std::string, std::string> basic_auth_users;
    RateLimitConfig rate_limit;
    // What the file asks for that an operator may not expect (client certificates verified
    // against the system's authorities, a key that has no effect...), one message each, for
    // WARN lines. They quote no value either.
    std::vector<std::string> warnings;

    // The files the configuration names (certificate, key, client authority), which it reads
    // again when they change.
    std::vector<std::string> named_files() const;
};

// Why a file was refused: the key concerned, dotted from the top ("tls_server_config.
// min_version"), empty for the file as a whole (a YAML syntax error); where in the file; and
// the reason, which quotes nothing from the file.
struct WebConfigError {
    std::string key;
    std::string reason;
    Position position;
};

// The refusal as one message: "tls_server_config.min_version (line 4, column 16): ...".
std::string describe(const WebConfigError& error);

// Parses the file's text. Relative paths are taken against `directory`.
util::Result<WebConfig, WebConfigError> parse_web_config(std::string_view text,
                                                         const std::string& directory);

// Reads and parses the file at `path`, relative paths in it taken against its directory made
// absolute; the error names the key where there is one.
util::Result<WebConfig, WebConfigError> load_web_config(const std::string& path);

}  // namespace plumo::config
