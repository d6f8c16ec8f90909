#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plumo::config {

// The cipher suites and curves the web configuration file may name, by the names it uses.

struct CipherSuite {
    std::string_view name;  // the IANA name, e.g. "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"
    // A TLS 1.3 suite: accepted in the list, but TLS 1.3 suites are not configurable, so it
    // changes nothing.
    bool tls13;
};

// One of the suites the file accepts; none for any other name, the insecure suites (RC4,
// 3DES, CBC with SHA-256) included.
std::optional<CipherSuite> find_cipher_suite(std::string_view name);

// The OpenSSL group name of a curve as the file writes it ("CurveP256" is "P-256"); none
// for a name the file does not know.
std::optional<std::string_view> find_group(std::string_view curve);

// The accepted names, comma-separated, for messages.
std::string cipher_suite_names();
std::string curve_names();

}  // namespace plumo::config
