#include "http/tls/server_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "config/tls_names.hpp"
#include "http/tls/alpn.hpp"
#include "http/tls/peer_names.hpp"
#include "util/c_handle.hpp"

namespace plumo::http::tls {
namespace {

using config::ClientAuth;
using config::find_cipher_suite;
using config::find_group;
using config::requires_client_certificate;
using config::TlsServerConfig;
using config::TlsVersion;
using config::verifies_client_certificate;

using ContextPtr = util::CHandle<SSL_CTX, SSL_CTX_free>;

// The errors OpenSSL queued on this thread, oldest first; the queue is left empty.
std::vector<unsigned long> take_errors() {
    std::vector<unsigned long> codes;
    while (unsigned long code = ERR_get_error()) codes.push_back(code);
    return codes;
}

// The reasons of those errors. Reasons that only say which library passed the error on
// ("system lib", "PEM lib", BIO's "no such file") are left out when there is anything else to
// say.
std::string reasons_of(const std::vector<unsigned long>& codes) {
    std::vector<std::string> reasons;
    std::vector<std::string> wrappers;
    for (unsigned long code : codes) {
        // A failed system call carries its errno, which OpenSSL 3 has no text for.
        const char* text = ERR_SYSTEM_ERROR(code) ? std::strerror(ERR_GET_REASON(code))
                                                  : ERR_reason_error_string(code);
        std::string reason = text != nullptr ? text : "error " + std::to_string(code);
        // A file that BIO cannot open comes with the system's reason as well.
        bool wrapper = reason.ends_with(" lib") || ERR_GET_LIB(code) == ERR_LIB_BIO;
        auto& list = wrapper ? wrappers : reasons;
        if (std::find(list.begin(), list.end(), reason) == list.end()) list.push_back(reason);
    }
    if (reasons.empty()) reasons = wrappers;
    if (reasons.empty()) return "unknown error";
    std::string joined;
    for (const std::string& reason : reasons) joined += (joined.empty() ? "" : ": ") + reason;
    return joined;
}

std::string openssl_reasons() {
    return reasons_of(take_errors());
}

using BioPtr = util::CHandle<BIO, BIO_free>;
using X509Ptr = util::CHandle<X509, X509_free>;
using PkeyPtr = util::CHandle<EVP_PKEY, EVP_PKEY_free>;

// Where a PEM text comes from: the file a *_file key names, or else the text of its inline
// key ("cert_file" or "cert"). Messages name the key and where it is in the configuration
// file, never the path or the text.
struct PemSource {
    std::string_view file_key;
    const std::string& file;
    std::string_view text_key;
    const std::string& text;

    std::string_view key() const { return file.empty() ? text_key : file_key; }
    BioPtr open() const {
        if (!file.empty()) return BioPtr(BIO_new_file(file.c_str(), "r"));
        return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    }
};

PemSource certificate_of(const TlsServerConfig& config) {
    return {"cert_file", config.cert_file, "cert", config.cert};
}
PemSource key_of(const TlsServerConfig& config) {
    return {"key_file", config.key_file, "key", config.key};
}
PemSource client_ca_of(const TlsServerConfig& config) {
    return {"client_ca_file", config.client_ca_file, "client_ca", config.client_ca};
}

// "tls_server_config.cert_file (line 2, column 14): no start line".
std::string failure_of(const TlsServerConfig& config, const PemSource& source,
                       const std::vector<unsigned long>& codes) {
    return config.describe(source.key()) + ": " + reasons_of(codes);
}
std::string failure_of(const TlsServerConfig& config, const PemSource& source,
                       std::string_view reason) {
    return config.describe(source.key()) + ": " + std::string(reason);
}

// Whether the only error queued is the end of the PEM text: reading on until no certificate
// is left ends that way.
bool only_end_of_text() {
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) != ERR_LIB_PEM || ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
        return code == 0;
    }
    ERR_clear_error();
    return true;
}

// What the handshake callbacks read. The SSL_CTX owns it (as ex data) and frees it with
// itself, so it lives exactly as long as anything that can call them.
struct HandshakePolicy {
    bool http2 = true;
    bool verify_client = false;  // check the client's chain against the authorities
    // None: any name; given: the client's certificate must carry one of them.
    std::optional<std::vector<std::string>> allowed_sans;
};

void free_policy(void*, void* policy, CRYPTO_EX_DATA*, int, long, void*) {
    std::unique_ptr<HandshakePolicy> owned(static_cast<HandshakePolicy*>(policy));
}

int policy_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_policy);
    return index;
}

// Whether loading a key on this thread asked for a passphrase. (The callback's user data
// is not ours to use: Asio's context frees it as its own.)
thread_local bool passphrase_asked = false;

// Keys are never decrypted: there is no one to type a passphrase in.
int refuse_passphrase(char*, int, int, void*) {
    passphrase_asked = true;
    return 0;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void* arg) {
    const auto* policy = static_cast<const HandshakePolicy*>(arg);
    auto chosen = choose_alpn({offered, offered_length}, policy->http2);
    if (!chosen) return SSL_TLSEXT_ERR_NOACK;
    *out = chosen->data();
    *out_length = static_cast<unsigned char>(chosen->size());
    return SSL_TLSEXT_ERR_OK;
}

// Runs in place of OpenSSL's chain check whenever a client sends a certificate.
int check_client_certificate(X509_STORE_CTX* store, void* arg) {
    const auto* policy = static_cast<const HandshakePolicy*>(arg);
    try {
        if (policy->verify_client) {
            int verified = X509_verify_cert(store);
            if (verified <= 0) return verified;
        }
        if (!policy->allowed_sans) return 1;
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        if (leaf != nullptr && has_allowed_name(leaf, *policy->allowed_sans)) return 1;
    } catch (...) {
        // Out of memory: refuse the client rather than let anything cross into OpenSSL.
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

int protocol_version(TlsVersion version) {
    switch (version) {
        case TlsVersion::tls10:
            return TLS1_VERSION;
        case TlsVersion::tls11:
            return TLS1_1_VERSION;
        case TlsVersion::tls12:
            return TLS1_2_VERSION;
        case TlsVersion::tls13:
            return TLS1_3_VERSION;
    }
    return 0;
}

using Failure = std::optional<std::string>;

Failure set_versions(SSL_CTX* ctx, const TlsServerConfig& config) {
    if (config.min_version < TlsVersion::tls12) SSL_CTX_set_security_level(ctx, 0);
    int max = config.max_version ? protocol_version(*config.max_version) : 0;
    if (SSL_CTX_set_min_proto_version(ctx, protocol_version(config.min_version)) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, max) != 1) {
        return config.describe("min_version") + ": " + openssl_reasons();
    }
    return std::nullopt;
}

Failure set_cipher_suites(SSL_CTX* ctx, const TlsServerConfig& config) {
    if (config.cipher_suites.empty()) return std::nullopt;
    std::string list;
    for (const std::string& name : config.cipher_suites) {
        auto suite = find_cipher_suite(name);
        if (!suite) return config.describe("cipher_suites") + ": an unknown cipher suite";
        if (suite->tls13) continue;
        std::string_view openssl_name = OPENSSL_cipher_name(name.c_str());
        if (openssl_name.empty() || openssl_name == "(NONE)") {
            return config.describe("cipher_suites") + ": a suite that OpenSSL does not know";
        }
        list += (list.empty() ? "" : ":") + std::string(openssl_name);
    }
    if (list.empty()) {
        // Only TLS 1.3 suites were named, which leaves TLS 1.2 and older none at all.
        if (config.max_version && *config.max_version < TlsVersion::tls13) {
            return config.describe("cipher_suites") +
                   ": names only TLS 1.3 suites, but max_version "
                   "is older than TLS13";
        }
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        return std::nullopt;
    }
    if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
        return config.describe("cipher_suites") + ": " + openssl_reasons();
    }
    return std::nullopt;
}

Failure set_curves(SSL_CTX* ctx, const TlsServerConfig& config) {
    if (config.curve_preferences.empty()) return std::nullopt;
    std::string list;
    for (const std::string& name : config.curve_preferences) {
        auto group = find_group(name);
        if (!group) return config.describe("curve_preferences") + ": an unknown curve";
        list += (list.empty() ? "" : ":") + std::string(*group);
    }
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
        return config.describe("curve_preferences") + ": " + openssl_reasons();
    }
    return std::nullopt;
}

// The chain, leaf first, as SSL_CTX_use_certificate_chain_file reads it, from either source.
Failure set_certificate(SSL_CTX* ctx, const TlsServerConfig& config) {
    PemSource source = certificate_of(config);
    BioPtr bio = source.open();
    if (!bio) return failure_of(config, source, take_errors());
    X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
        return failure_of(config, source, take_errors());
    }
    while (X509Ptr issuer{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (SSL_CTX_add0_chain_cert(ctx, issuer.get()) != 1) {
            return failure_of(config, source, take_errors());
        }
        issuer.release();
    }
    if (!only_end_of_text()) return failure_of(config, source, take_errors());
    return std::nullopt;
}

Failure set_key(SSL_CTX* ctx, const TlsServerConfig& config) {
    PemSource source = key_of(config);
    BioPtr bio = source.open();
    if (!bio) return failure_of(config, source, take_errors());
    passphrase_asked = false;
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, nullptr));
    if (!key) {
        std::vector<unsigned long> codes = take_errors();
        if (passphrase_asked) {
            return failure_of(config, source,
                              "the key is protected by a passphrase, which nothing can give; "
                              "store it unencrypted, readable by the service alone");
        }
        return failure_of(config, source, codes);
    }
    // A key of another type than the certificate's takes a slot of its own without a word:
    // only the check tells that the certificate is left without its key.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        std::vector<unsigned long> codes = take_errors();
        bool mismatch = std::any_of(codes.begin(), codes.end(), [](unsigned long code) {
            return (ERR_GET_LIB(code) == ERR_LIB_X509 &&
                    ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) ||
                   (ERR_GET_LIB(code) == ERR_LIB_SSL &&
                    (ERR_GET_REASON(code) == SSL_R_NO_PRIVATE_KEY_ASSIGNED ||
                     ERR_GET_REASON(code) == SSL_R_NO_CERTIFICATE_ASSIGNED));
        });
        if (mismatch) {
            return failure_of(config, source,
                              "does not match the certificate of " +
                                  config.describe(certificate_of(config).key()));
        }
        return failure_of(config, source, codes);
    }
    return std::nullopt;
}

// The authorities that client certificates must chain to, which are also named to the client
// as the ones accepted.
Failure set_client_authorities(SSL_CTX* ctx, const TlsServerConfig& config) {
    PemSource source = client_ca_of(config);
    BioPtr bio = source.open();
    if (!bio) return failure_of(config, source, take_errors());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int count = 0;
    while (X509Ptr authority{PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store, authority.get()) != 1 ||
            SSL_CTX_add_client_CA(ctx, authority.get()) != 1) {
            return failure_of(config, source, take_errors());
        }
        ++count;
    }
    if (!only_end_of_text()) return failure_of(config, source, take_errors());
    if (count == 0) return failure_of(config, source, "no certificate found");
    return std::nullopt;
}

Failure set_client_auth(SSL_CTX* ctx, const TlsServerConfig& config, HandshakePolicy* policy) {
    if (config.client_auth_type == ClientAuth::no_client_cert) return std::nullopt;
    if (!config.client_ca_file.empty() || !config.client_ca.empty()) {
        if (Failure failure = set_client_authorities(ctx, config)) return failure;
    } else if (config.verifies_against_system_store()) {
        // As the format does: no authority of the file's own, so the system's; none is named
        // to the client.
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            return config.describe("client_auth_type") +
                   ": the system's certificate authorities cannot be loaded: " + openssl_reasons();
        }
    }
    int mode = SSL_VERIFY_PEER;
    // With names to check, a client that sends no certificate has none to show.
    if (requires_client_certificate(config.client_auth_type) || config.client_allowed_sans) {
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    policy->verify_client = verifies_client_certificate(config.client_auth_type);
    policy->allowed_sans = config.client_allowed_sans;
    SSL_CTX_set_cert_verify_callback(ctx, check_client_certificate, policy);
    return std::nullopt;
}

}  // namespace

util::Result<std::shared_ptr<boost::asio::ssl::context>, std::string> build_server_context(
    const TlsServerConfig& config, bool http2) {
    ERR_clear_error();
    ContextPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return "creating the TLS context: " + openssl_reasons();
    auto owned_policy = std::make_unique<HandshakePolicy>();
    HandshakePolicy* policy = owned_policy.get();
    policy->http2 = http2;
    if (SSL_CTX_set_ex_data(ctx.get(), policy_index(), policy) != 1) {
        return "creating the TLS context: " + openssl_reasons();
    }
    owned_policy.release();

    SSL_CTX_set_default_passwd_cb(ctx.get(), refuse_passphrase);
    SSL_CTX_set_options(ctx.get(),
                        SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    if (config.prefer_server_cipher_suites) {
        SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    }
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, policy);

    for (auto step : {set_versions, set_cipher_suites, set_curves, set_certificate, set_key}) {
        if (Failure failure = step(ctx.get(), config)) return *failure;
    }
    if (Failure failure = set_client_auth(ctx.get(), config, policy)) return *failure;

    auto context = std::make_shared<boost::asio::ssl::context>(ctx.get());
    ctx.release();
    return context;
}

}  // namespace plumo::http::tls
