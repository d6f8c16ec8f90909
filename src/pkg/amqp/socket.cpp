#include "pkg/amqp/socket.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>

#include "pkg/amqp/reply.hpp"
#include "util/text.hpp"

namespace plumo::pkg::amqp {
namespace {

// The first fault OpenSSL found in the broker's certificate during this thread's handshake.
// rabbitmq-c frees the TLS session as soon as verification fails, so the fault is noted as it
// is found, or the log could only say that verification failed, not why.
thread_local long certificate_fault = X509_V_OK;

int note_certificate_fault(int ok, X509_STORE_CTX* store) {
    if (!ok && certificate_fault == X509_V_OK) certificate_fault = X509_STORE_CTX_get_error(store);
    return ok;  // the verdict stays with rabbitmq-c's peer verification
}

// OpenSSL's default would ask for an encrypted key's passphrase on the terminal, again at
// every connection attempt; without one the key just fails to load.
int no_passphrase(char*, int, int, void*) {
    return 0;
}

bool is_ip_address(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The reason of the first error OpenSSL recorded on this thread (the later ones only say where
// it went up), or nothing; clears the record.
std::string openssl_reason() {
    unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (code == 0) return {};
    if (ERR_SYSTEM_ERROR(code)) return std::strerror(ERR_GET_REASON(code));
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string with_reason(std::string what, const std::string& reason) {
    return reason.empty() ? what : what + ": " + reason;
}

errors::Result<void, std::string> set_up_tls(amqp_socket_t* socket, const std::string& host,
                                             const config::AmqpTls& tls) {
    auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    SSL_CTX_set_default_passwd_cb(context, no_passphrase);
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), note_certificate_fault);
    if (amqp_ssl_socket_set_ssl_versions(socket, AMQP_TLSv1_2, AMQP_TLSvLATEST) != AMQP_STATUS_OK) {
        return with_reason("cannot require TLS 1.2 or later", openssl_reason());
    }
    amqp_ssl_socket_set_verify_peer(socket, 1);
    // rabbitmq-c matches the host only against the certificate's DNS names, so an address
    // could never match. An address is matched against the certificate's IP addresses by
    // OpenSSL instead, as part of the peer verification.
    if (is_ip_address(host)) {
        amqp_ssl_socket_set_verify_hostname(socket, 0);
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(context), host.c_str()) != 1) {
            return with_reason("cannot verify the broker's address", openssl_reason());
        }
    } else {
        amqp_ssl_socket_set_verify_hostname(socket, 1);
    }
    if (amqp_ssl_socket_set_cacert(socket, tls.ca_file.c_str()) != AMQP_STATUS_OK) {
        return with_reason("cannot load the CA file " + util::quote(tls.ca_file), openssl_reason());
    }
    if (tls.client && amqp_ssl_socket_set_key(socket, tls.client->cert_file.c_str(),
                                              tls.client->key_file.c_str()) != AMQP_STATUS_OK) {
        return with_reason("cannot use the client certificate " +
                               util::quote(tls.client->cert_file) + " with the key " +
                               util::quote(tls.client->key_file),
                           openssl_reason());
    }
    return {};
}

std::string describe_open_failure(int status) {
    std::string cause = describe_status(status);
    if (status == AMQP_STATUS_SSL_PEER_VERIFY_FAILED && certificate_fault != X509_V_OK) {
        return cause + ": " + X509_verify_cert_error_string(certificate_fault);
    }
    return with_tls_reason(std::move(cause));
}

}  // namespace

errors::Result<void, std::string> open_socket(amqp_connection_state_t connection,
                                              const BrokerAddress& address,
                                              const std::optional<config::AmqpTls>& tls,
                                              std::chrono::milliseconds timeout) {
    if (address.tls != tls.has_value()) {
        return std::string(tls ? "TLS files for a plain amqp:// URI"
                               : "an amqps:// URI without the CA file to verify the broker by");
    }
    ERR_clear_error();
    certificate_fault = X509_V_OK;

    amqp_socket_t* socket = tls ? amqp_ssl_socket_new(connection) : amqp_tcp_socket_new(connection);
    if (socket == nullptr) {
        return with_reason(describe_status(AMQP_STATUS_NO_MEMORY), openssl_reason());
    }
    if (tls) {
        if (auto ready = set_up_tls(socket, address.host, *tls); !ready) return ready;
    }
    timeval tv = to_timeval(timeout);
    int status = amqp_socket_open_noblock(socket, address.host.c_str(), address.port, &tv);
    if (status != AMQP_STATUS_OK) return describe_open_failure(status);
    return {};
}

std::string with_tls_reason(std::string cause) {
    return with_reason(std::move(cause), openssl_reason());
}

}  // namespace plumo::pkg::amqp
