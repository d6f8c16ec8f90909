#include "config/tls_names.hpp"

#include <array>
#include <string>
#include <utility>

namespace plumo::config {
namespace {

constexpr std::array<CipherSuite, 17> CIPHER_SUITES = {{
    {"TLS_RSA_WITH_AES_128_CBC_SHA", false},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", false},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", false},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", false},
    {"TLS_AES_128_GCM_SHA256", true},
    {"TLS_AES_256_GCM_SHA384", true},
    {"TLS_CHACHA20_POLY1305_SHA256", true},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", false},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> GROUPS = {{
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
}};

}  // namespace

std::optional<CipherSuite> find_cipher_suite(std::string_view name) {
    for (const CipherSuite& suite : CIPHER_SUITES) {
        if (suite.name == name) return suite;
    }
    return std::nullopt;
}

std::optional<std::string_view> find_group(std::string_view curve) {
    for (const auto& [name, group] : GROUPS) {
        if (name == curve) return group;
    }
    return std::nullopt;
}

std::string cipher_suite_names() {
    std::string names;
    for (const CipherSuite& suite : CIPHER_SUITES) {
        names += names.empty() ? "" : ", ";
        names += suite.name;
    }
    return names;
}

std::string curve_names() {
    std::string names;
    for (const auto& [name, group] : GROUPS) {
        names += names.empty() ? "" : ", ";
        names += name;
    }
    return names;
}

}  // namespace plumo::config
