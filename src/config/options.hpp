#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/amqp_endpoint.hpp"
#include "util/ip.hpp"

namespace plumo::options {

// What a collection pass that overran one or more ticks is followed by. `count`: one pass per
// tick that fell due, back to back, so that passes keep equal to elapsed intervals (the
// default); `merge`: one pass at once standing for all of them, then the next tick.
enum class MissedTicks { count, merge };

// How a collection pass reads the host. `fresh`: a new hypervisor connection, the helper asked
// about every VM and one statistics call per NIC, every pass (the default); `lean`: the
// connection kept, all counters in one call, the helper's answers reused while libvirt shows
// the same domain with the same interfaces, for at most `helper_refresh` seconds.
enum class Collection { fresh, lean };

struct ExporterOptions {
    util::SocketAddr listen_addr;
    std::vector<util::IpAddr> allow_addr;
    std::string amqp_user;
    std::optional<std::string> amqp_passwd;
    std::string amqp_host;
    uint16_t amqp_port = 0;
    std::optional<std::string> amqp_vhost;
    uint64_t amqp_retry_max = 0;
    uint64_t amqp_retry_interval = 0;
    uint64_t libvirt_ticker = 0;
    std::string libvirt_driver;
    std::string libvirt_user;
    util::IpAddr libvirt_addr;
    uint16_t libvirt_port = 0;
    std::string libvirt_path;
    // The web configuration file of the endpoint (TLS, client certificates, basic auth);
    // without it the endpoint serves plain HTTP/1.1 and h2c.
    std::optional<std::string> web_config_file;
    // AMQP over TLS: the CA the broker's certificate must chain to (this turns TLS on), and
    // an optional client certificate with its key.
    std::optional<std::string> amqp_tls_ca_file;
    std::optional<std::string> amqp_tls_cert_file;
    std::optional<std::string> amqp_tls_key_file;
    // The broker, beyond where it is: publisher confirms with persistent documents, and the
    // name the connection shows in the broker. `amqp_host` may list several brokers.
    bool amqp_confirm = false;
    std::optional<std::string> amqp_connection_name;
    // The broker password as the content of this file (the same text --amqp_passwd would take,
    // one trailing newline removed), read at every connection attempt; never beside
    // --amqp_passwd.
    std::optional<std::string> amqp_passwd_file;
    // After how many collection passes in a row that did not see a VM (or a MAC's static-NAT
    // entry) its traffic series are removed; 0 keeps them until the process ends.
    uint64_t forget_gone_after = 0;
    MissedTicks missed_ticks = MissedTicks::count;
    Collection collection = Collection::fresh;
    uint64_t helper_refresh = 60;  // seconds
};

// What parsing decided, without side effects: either options, or text for stdout (help,
// exit 0) or stderr (usage error, exit 2).
struct ParseResult {
    std::optional<ExporterOptions> options;
    int exit_code = 0;
    std::string out;
    std::string err;
};

// `args` excludes the program name.
ParseResult parse_args(std::string_view program, std::span<const std::string_view> args);

// A usage error found after parsing (a file an option names cannot be used): the same text
// as the parser's, for stderr with exit status 2.
std::string usage_error_text(std::string_view program, std::string_view option,
                             std::string_view value, const std::string& why);

// Prints usage_error_text for the running program and exits with status 2.
[[noreturn]] void exit_with_usage_error(std::string_view option, std::string_view value,
                                        const std::string& why);

// Parses the process command line; prints help or a usage error and exits (0 or 2) itself.
// On success the password's bytes in argv are overwritten so that ps and
// /proc/PID/cmdline no longer show it.
ExporterOptions parse(int argc, char** argv);

// Overwrites the value of every --amqp_passwd occurrence in argv.
void scrub_password(int argc, char** argv);

std::string help_text(std::string_view program);

// "amqp://" (or "amqps://" with the broker's TLS), then user, password and "@" when there is a
// password, host, ":" and port, and "/" and the vhost when there is one; values unchanged.
// With several brokers in `amqp_host`, the URI of the first.
std::string gen_amqp_uri(const ExporterOptions& options);
// The same URI with "***" in the password's place: the form the log shows. Without a password
// it is the URI itself.
std::string gen_masked_amqp_uri(const ExporterOptions& options);
// The brokers as the collection task connects to them, in the order `amqp_host` lists them:
// both URIs of each (its own host and port, the common user, password and vhost), the TLS
// files and what the publisher asks of every broker.
std::vector<config::AmqpEndpoint> gen_amqp_endpoints(const ExporterOptions& options);
// The first of them: the only one unless `amqp_host` lists several.
config::AmqpEndpoint gen_amqp_endpoint(const ExporterOptions& options);
std::string gen_libvirt_uri(const ExporterOptions& options);

// One-line rendering for the "Exporter Options: " log line; the password shows as "***".
std::string render(const ExporterOptions& options);

}  // namespace plumo::options
