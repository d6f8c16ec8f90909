#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/amqp_endpoint.hpp"
#include "config/options.hpp"
#include "support.hpp"
#include "tls_pki.hpp"

namespace plumo::testing::amqp {

inline constexpr const char* USER = "plumo";
// Every character that could confuse a URI parser or a masking rule. The user may use the
// vhosts VHOST, STALE_VHOST, QUORUM_VHOST, TRAP_VHOST and "/".
inline constexpr const char* PASSWORD = "pa:ss@w/rd%41";
inline constexpr const char* VHOST = "plumo";
// A vhost in which "exporter" already exists as a non-durable queue.
inline constexpr const char* STALE_VHOST = "stale";
// A vhost whose default queue type is quorum, as operators of a cluster create it.
inline constexpr const char* QUORUM_VHOST = "quorum";
// A vhost of the default (classic) type in which "exporter" was declared a quorum queue.
inline constexpr const char* TRAP_VHOST = "trap";

// A private broker for the whole test program, started through scripts/rabbitmq.sh on free
// loopback ports and stopped by its recorded PIDs; it also installs the program's one log
// file (logging can be set up once per process).
class Broker {
  public:
    // Its AMQP over TLS, when the program asked for it: certificates from a throw-away CA, the
    // broker's naming 127.0.0.1 and localhost, and a client certificate, which it requires.
    struct Tls {
        uint16_t port = 0;
        std::filesystem::path ca;
        TlsPki::Leaf client;
    };

    static Broker& get();  // starts it on first use; it stops when the program ends
    // Makes the program's broker take AMQP over TLS as well. Starting TLS costs the broker
    // more than a second, so only a program that uses it asks, before the first get(): from a
    // namespace-scope initializer of the test file, say.
    static bool listen_on_tls();
    ~Broker();

    uint16_t port() const { return port_; }
    const std::optional<Tls>& tls() const { return tls_; }

    // The service's options for this broker: user USER, the password percent-encoded as an
    // operator writes it, host 127.0.0.1, the plain port unless another is given, the vhost as
    // given.
    options::ExporterOptions options(const std::string& password = PASSWORD,
                                     const std::string& vhost = VHOST,
                                     std::optional<uint16_t> port = std::nullopt) const;
    // Where those options make the service connect.
    config::AmqpEndpoint endpoint(const std::string& password = PASSWORD,
                                  const std::string& vhost = VHOST,
                                  std::optional<uint16_t> port = std::nullopt) const;
    ProcessResult ctl(const std::vector<std::string>& args) const;
    void freeze() const;
    void thaw() const;

    const std::filesystem::path& log_path() const { return log_path_; }
    std::string log() const { return read_file(log_path_); }

    void stop();

  private:
    Broker();
    TempDir dir_;
    std::filesystem::path log_path_;
    uint16_t port_ = 0;
    std::optional<Tls> tls_;
    bool running_ = false;
};

// Every byte but the unreserved URI characters as "%XX".
std::string percent_encode(std::string_view text);

// A message as a consumer sees it.
struct Received {
    std::string body;
    uint32_t property_flags = 0;
    std::string exchange;
    std::string routing_key;
};

// Takes every message from the queue "exporter" of `vhost`, in queue order.
std::vector<Received> take_all(const std::string& vhost = VHOST);
// The same from another broker, as `user` with `password`.
std::vector<Received> take_all_from(const std::string& address, uint16_t port,
                                    const std::string& vhost, const std::string& user,
                                    const std::string& password);

// The same, taking again until at least `count` messages have come or ten seconds have passed:
// a message published on another connection reaches the queue a moment after its publish
// returns, so a test that reads right after publishing waits for what it expects.
std::vector<Received> take_at_least(size_t count, const std::string& vhost = VHOST);

}  // namespace plumo::testing::amqp
