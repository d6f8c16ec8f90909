#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/ip.hpp"

namespace plumo::options {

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

// Parses the process command line; prints help or a usage error and exits (0 or 2) itself.
// On success the password's bytes in argv are overwritten so that ps and
// /proc/PID/cmdline no longer show it.
ExporterOptions parse(int argc, char** argv);

// Overwrites the value of every --amqp_passwd occurrence in argv.
void scrub_password(int argc, char** argv);

std::string help_text(std::string_view program);

std::string gen_amqp_uri(const ExporterOptions& options);
std::string gen_libvirt_uri(const ExporterOptions& options);

// One-line rendering for the "Exporter Options: " log line; the password shows as "***".
std::string render(const ExporterOptions& options);

}  // namespace plumo::options
