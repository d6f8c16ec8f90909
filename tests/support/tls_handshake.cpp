#include "tls_handshake.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

namespace plumo::testing {
namespace {

std::string drain_errors() {
    std::string reasons;
    while (unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        reasons += (reasons.empty() ? "" : "; ") + std::string(reason ? reason : "?");
    }
    return reasons;
}

}  // namespace

void SslFree::operator()(SSL_CTX* p) const {
    SSL_CTX_free(p);
}
void SslFree::operator()(SSL* p) const {
    SSL_free(p);
}

SslContextPtr client_context(const TlsClient& setup) {
    SslContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (setup.max_version != 0 && setup.max_version < TLS1_2_VERSION) {
        SSL_CTX_set_security_level(ctx.get(), 0);
    }
    SSL_CTX_set_min_proto_version(ctx.get(), setup.min_version);
    SSL_CTX_set_max_proto_version(ctx.get(), setup.max_version);
    if (!setup.trusted_ca.empty()) {
        SSL_CTX_load_verify_locations(ctx.get(), setup.trusted_ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    }
    if (setup.certificate) {
        SSL_CTX_use_certificate_chain_file(ctx.get(), setup.certificate->cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx.get(), setup.certificate->key.c_str(), SSL_FILETYPE_PEM);
    }
    if (!setup.ciphers.empty()) SSL_CTX_set_cipher_list(ctx.get(), setup.ciphers.c_str());
    if (!setup.groups.empty()) SSL_CTX_set1_groups_list(ctx.get(), setup.groups.c_str());
    if (!setup.alpn.empty()) {
        std::string wire;
        for (const std::string& name : setup.alpn) wire += static_cast<char>(name.size()) + name;
        SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
    }
    return ctx;
}

namespace {

// One step of a side's handshake: true when it has finished (well or not).
bool step(SSL* ssl, bool& ok, std::string& error) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
        ok = true;
        return true;
    }
    int why = SSL_get_error(ssl, r);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return false;
    error = drain_errors();
    return true;
}

}  // namespace

TlsOutcome tls_handshake(SSL_CTX* server_ctx, const TlsClient& setup) {
    TlsOutcome outcome;
    auto client_ctx = client_context(setup);
    SslPtr client(SSL_new(client_ctx.get()));
    SslPtr server(SSL_new(server_ctx));
    if (!setup.trusted_ca.empty()) SSL_set1_host(client.get(), "localhost");
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    BIO_new_bio_pair(&client_end, 0, &server_end, 0);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    bool client_done = false;
    bool server_done = false;
    for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
        if (!client_done) client_done = step(client.get(), outcome.client_ok, outcome.client_error);
        if (!server_done) server_done = step(server.get(), outcome.server_ok, outcome.server_error);
    }
    if (!server_done) outcome.server_error = "the handshake did not end";
    if (!outcome.client_ok || !outcome.server_ok) return outcome;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(client.get(), &protocol, &length);
    outcome.protocol.assign(reinterpret_cast<const char*>(protocol), length);
    outcome.version = SSL_get_version(client.get());
    outcome.cipher = SSL_get_cipher_name(client.get());
    int group = SSL_get_negotiated_group(client.get());
    outcome.group = group != 0 ? OBJ_nid2sn(group) : "";
    if (STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(client.get())) {
        for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
            char text[256] = {};
            X509_NAME_oneline(sk_X509_NAME_value(names, i), text, sizeof text);
            outcome.authorities_sent.push_back(text);
        }
    }
    return outcome;
}

}  // namespace plumo::testing
