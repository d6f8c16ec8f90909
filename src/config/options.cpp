#include "config/options.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "build_info.hpp"
#include "config/amqp_hosts.hpp"
#include "util/text.hpp"

namespace plumo::options {
namespace {

using util::IpAddr;

constexpr size_t OPTION_COUNT = 26;

// Returns an empty string on success, otherwise why the value was refused.
using Setter = std::function<std::string(ExporterOptions&, std::string_view)>;

struct OptionDef {
    std::string_view name;
    std::string_view placeholder;
    std::optional<std::string_view> default_value;
    bool required;
    bool repeatable;
    std::string_view help;
    Setter set;
    // A switch takes no value: present or absent. Its setter is called with an empty value.
    bool takes_value = true;
};

std::string set_u64(uint64_t& field, std::string_view v) {
    auto n = util::parse_u64(v);
    if (!n) return "expected a decimal integer from 0 to 18446744073709551615";
    field = *n;
    return {};
}

std::string set_u16(uint16_t& field, std::string_view v) {
    auto n = util::parse_u16(v);
    if (!n) return "expected a decimal port number from 0 to 65535";
    field = *n;
    return {};
}

std::string set_ip(IpAddr& field, std::string_view v) {
    auto ip = util::parse_ip(v);
    if (!ip) return "invalid IP address syntax";
    field = *ip;
    return {};
}

// One of a fixed set of names, each standing for a value.
template <typename Value, size_t N>
std::string set_choice(Value& field, std::string_view v,
                       const std::array<std::pair<std::string_view, Value>, N>& choices) {
    std::string names;
    for (const auto& [name, value] : choices) {
        if (name == v) {
            field = value;
            return {};
        }
        names += names.empty() ? "" : ", ";
        names += name;
    }
    return "expected one of " + names;
}

constexpr std::array<std::pair<std::string_view, MissedTicks>, 2> MISSED_TICKS = {{
    {"count", MissedTicks::count},
    {"merge", MissedTicks::merge},
}};

constexpr std::array<std::pair<std::string_view, Collection>, 2> COLLECTIONS = {{
    {"fresh", Collection::fresh},
    {"lean", Collection::lean},
}};

template <typename Value, size_t N>
std::string_view choice_name(Value value,
                             const std::array<std::pair<std::string_view, Value>, N>& choices) {
    for (const auto& [name, v] : choices) {
        if (v == value) return name;
    }
    return "?";
}

std::string set_path(std::optional<std::string>& field, std::string_view v) {
    if (v.empty()) return "expected a file path";
    field = std::string(v);
    return {};
}

const std::array<OptionDef, OPTION_COUNT>& option_table() {
    static const std::array<OptionDef, OPTION_COUNT> table = {{
        {"listen_addr", "LISTEN_ADDR", "0.0.0.0:9100", false, false, "Application listen address",
         [](ExporterOptions& o, std::string_view v) -> std::string {
             auto addr = util::parse_socket_addr(v);
             if (!addr) return "invalid socket address syntax";
             o.listen_addr = *addr;
             return {};
         }},
        {"allow_addr", "ALLOW_ADDR", std::nullopt, false, true, "Application allow address",
         [](ExporterOptions& o, std::string_view v) -> std::string {
             // Elements are not trimmed: "a, b" and "a,,b" are refused.
             for (std::string_view element : util::split(v, ',')) {
                 auto ip = util::parse_ip(element);
                 if (!ip) return "invalid IP address syntax: '" + std::string(element) + "'";
                 o.allow_addr.push_back(*ip);
             }
             return {};
         }},
        {"amqp_user", "AMQP_USER", "admin", false, false, "Rabbitmq user",
         [](ExporterOptions& o, std::string_view v) {
             o.amqp_user = v;
             return std::string();
         }},
        {"amqp_passwd", "AMQP_PASSWD", std::nullopt, false, false, "Rabbitmq password",
         [](ExporterOptions& o, std::string_view v) {
             o.amqp_passwd = std::string(v);
             return std::string();
         }},
        {"amqp_host", "AMQP_HOST", "127.0.0.1", false, false, "Rabbitmq host",
         [](ExporterOptions& o, std::string_view v) {
             // Several brokers, comma-separated; one host is taken as given.
             if (auto hosts = config::split_amqp_hosts(v); !hosts) return hosts.error();
             o.amqp_host = v;
             return std::string();
         }},
        {"amqp_port", "AMQP_PORT", "5672", false, false, "Rabbitmq port",
         [](ExporterOptions& o, std::string_view v) { return set_u16(o.amqp_port, v); }},
        {"amqp_vhost", "AMQP_VHOST", std::nullopt, false, false, "Rabbitmq virtual host",
         [](ExporterOptions& o, std::string_view v) {
             o.amqp_vhost = std::string(v);
             return std::string();
         }},
        {"amqp_retry_max", "AMQP_RETRY_MAX", std::nullopt, true, false,
         "Rabbitmq connect max retry",
         [](ExporterOptions& o, std::string_view v) { return set_u64(o.amqp_retry_max, v); }},
        {"amqp_retry_interval", "AMQP_RETRY_INTERVAL", std::nullopt, true, false,
         "Rabbitmq connect retry interval secs",
         [](ExporterOptions& o, std::string_view v) { return set_u64(o.amqp_retry_interval, v); }},
        {"libvirt_ticker", "LIBVIRT_TICKER", "3", false, false, "Libvirt ticker",
         [](ExporterOptions& o, std::string_view v) { return set_u64(o.libvirt_ticker, v); }},
        {"libvirt_driver", "LIBVIRT_DRIVER", "qemu", false, false, "Libvirt driver",
         [](ExporterOptions& o, std::string_view v) {
             o.libvirt_driver = v;
             return std::string();
         }},
        {"libvirt_user", "LIBVIRT_USER", "root", false, false, "Libvirt remote user",
         [](ExporterOptions& o, std::string_view v) {
             o.libvirt_user = v;
             return std::string();
         }},
        {"libvirt_addr", "LIBVIRT_ADDR", "127.0.0.1", false, false, "Libvirt remote addr",
         [](ExporterOptions& o, std::string_view v) { return set_ip(o.libvirt_addr, v); }},
        {"libvirt_port", "LIBVIRT_PORT", "16509", false, false, "Libvirt remote port",
         [](ExporterOptions& o, std::string_view v) { return set_u16(o.libvirt_port, v); }},
        {"libvirt_path", "LIBVIRT_PATH", "system", false, false, "Libvirt remote path",
         [](ExporterOptions& o, std::string_view v) {
             o.libvirt_path = v;
             return std::string();
         }},
        {"web_config_file", "WEB_CONFIG_FILE", std::nullopt, false, false,
         "Web configuration file: TLS, client certificates, basic auth",
         [](ExporterOptions& o, std::string_view v) { return set_path(o.web_config_file, v); }},
        {"amqp_tls_ca_file", "AMQP_TLS_CA_FILE", std::nullopt, false, false,
         "Rabbitmq over TLS: CA file that verifies the broker's certificate",
         [](ExporterOptions& o, std::string_view v) { return set_path(o.amqp_tls_ca_file, v); }},
        {"amqp_tls_cert_file", "AMQP_TLS_CERT_FILE", std::nullopt, false, false,
         "Rabbitmq over TLS: client certificate file",
         [](ExporterOptions& o, std::string_view v) { return set_path(o.amqp_tls_cert_file, v); }},
        {"amqp_tls_key_file", "AMQP_TLS_KEY_FILE", std::nullopt, false, false,
         "Rabbitmq over TLS: client key file",
         [](ExporterOptions& o, std::string_view v) { return set_path(o.amqp_tls_key_file, v); }},
        {"amqp_confirm", "", std::nullopt, false, false,
         "Rabbitmq publisher confirms: a document is published once the broker acknowledges it",
         [](ExporterOptions& o, std::string_view) {
             o.amqp_confirm = true;
             return std::string();
         },
         /*takes_value=*/false},
        {"amqp_connection_name", "NAME", std::nullopt, false, false,
         "Rabbitmq connection name, shown by the broker",
         [](ExporterOptions& o, std::string_view v) {
             if (v.empty()) return std::string("expected a name");
             o.amqp_connection_name = std::string(v);
             return std::string();
         }},
        {"amqp_passwd_file", "AMQP_PASSWD_FILE", std::nullopt, false, false,
         "Rabbitmq password from this file, read at every connection attempt",
         [](ExporterOptions& o, std::string_view v) { return set_path(o.amqp_passwd_file, v); }},
        {"forget_gone_after", "PASSES", "0", false, false,
         "Passes in a row without a VM or MAC before its traffic series go (0: never)",
         [](ExporterOptions& o, std::string_view v) { return set_u64(o.forget_gone_after, v); }},
        {"missed_ticks", "count|merge", "count", false, false,
         "After a pass that overran ticks: one pass per missed tick (count) or one for all (merge)",
         [](ExporterOptions& o, std::string_view v) {
             return set_choice(o.missed_ticks, v, MISSED_TICKS);
         }},
        {"collection", "fresh|lean", "fresh", false, false,
         "How a pass reads the host: all anew (fresh) or reusing what has not changed (lean)",
         [](ExporterOptions& o, std::string_view v) {
             return set_choice(o.collection, v, COLLECTIONS);
         }},
        {"helper_refresh", "SECONDS", "60", false, false,
         "With --collection lean: longest use of a helper answer (0: ask every pass)",
         [](ExporterOptions& o, std::string_view v) { return set_u64(o.helper_refresh, v); }},
    }};
    return table;
}

std::string flag_with_placeholder(const OptionDef& option) {
    std::string flag = "--";
    flag += option.name;
    if (!option.takes_value) return flag;
    flag += " <";
    flag += option.placeholder;
    flag += '>';
    return flag;
}

std::string usage_line(std::string_view program) {
    std::string line = "Usage: " + std::string(program) + " [OPTIONS]";
    for (const auto& option : option_table()) {
        if (!option.required) continue;
        line += ' ';
        line += flag_with_placeholder(option);
    }
    return line;
}

const OptionDef* find_option(std::string_view name) {
    for (const auto& option : option_table()) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

std::string usage_error_message(std::string_view program, const std::string& message) {
    return "error: " + message + "\n\n" + usage_line(program) +
           "\n\nFor more information, try '--help'.\n";
}

ParseResult usage_error(std::string_view program, const std::string& message) {
    ParseResult result;
    result.exit_code = 2;
    result.err = usage_error_message(program, message);
    return result;
}

std::string invalid_value(std::string_view value, const OptionDef& option, const std::string& why) {
    return "invalid value '" + std::string(value) + "' for '" + flag_with_placeholder(option) +
           "': " + why;
}

// Options that only make sense together: a client certificate needs its key and the other way
// round, and both need the CA that turns TLS on.
std::string check_combinations(const ExporterOptions& o) {
    auto flag = [](std::string_view name) { return flag_with_placeholder(*find_option(name)); };
    auto requires_ = [&](std::string_view name, std::string_view needed) {
        return "the argument '" + flag(name) + "' requires '" + flag(needed) + "'";
    };
    if (o.amqp_tls_cert_file && !o.amqp_tls_key_file)
        return requires_("amqp_tls_cert_file", "amqp_tls_key_file");
    if (o.amqp_tls_key_file && !o.amqp_tls_cert_file)
        return requires_("amqp_tls_key_file", "amqp_tls_cert_file");
    if (o.amqp_tls_cert_file && !o.amqp_tls_ca_file)
        return requires_("amqp_tls_cert_file", "amqp_tls_ca_file");
    if (o.amqp_passwd && o.amqp_passwd_file) {
        return "the argument '" + flag("amqp_passwd") + "' cannot be used with '" +
               flag("amqp_passwd_file") + "'";
    }
    return {};
}

// The program name of the running process, for usage errors found after parsing.
std::string& running_program() {
    static std::string name = "plumo-exporter";
    return name;
}

}  // namespace

std::string help_text(std::string_view program) {
    std::string text = usage_line(program) + "\n\nOptions:\n";
    auto entry = [&](const std::string& flags, const std::string& help) {
        text += "  " + flags;
        size_t width = 2 + flags.size();
        text +=
            width < 52 ? std::string(52 - width, ' ') : std::string("\n") + std::string(52, ' ');
        text += help + "\n";
    };
    for (const auto& option : option_table()) {
        std::string help(option.help);
        if (option.default_value) help += " [default: " + std::string(*option.default_value) + "]";
        entry("    " + flag_with_placeholder(option), help);
    }
    entry("-h, --help", "Print help");
    entry("    --version", "Print version");
    return text;
}

ParseResult parse_args(std::string_view program, std::span<const std::string_view> args) {
    ExporterOptions options;
    std::array<bool, OPTION_COUNT> seen{};
    const auto& table = option_table();

    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            ParseResult help;
            help.out = help_text(program);
            return help;
        }
        if (arg == "--version") {
            ParseResult version;
            version.out = version_line(std::string(program)) + "\n";
            return version;
        }
        if (arg.size() <= 2 || !arg.starts_with("--")) {
            return usage_error(program, "unexpected argument '" + std::string(arg) + "' found");
        }
        std::string_view body = arg.substr(2);
        std::optional<std::string_view> value;
        if (auto eq = body.find('='); eq != body.npos) {
            value = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        const OptionDef* option = find_option(body);
        if (option == nullptr) {
            return usage_error(program, "unexpected argument '--" + std::string(body) + "' found");
        }
        size_t index = static_cast<size_t>(option - table.data());
        if (!option->takes_value && value) {
            return usage_error(program, "unexpected value '" + std::string(*value) + "' for '" +
                                            flag_with_placeholder(*option) + "' found");
        }
        if (!option->takes_value) value = std::string_view();
        if (!value) {
            // A following flag is not taken as the value; "-1" is, and then fails as a number.
            bool next_is_value =
                i + 1 < args.size() && !args[i + 1].starts_with("--") && args[i + 1] != "-h";
            if (!next_is_value) {
                return usage_error(program, "a value is required for '" +
                                                flag_with_placeholder(*option) +
                                                "' but none was supplied");
            }
            value = args[++i];
        }
        if (seen[index] && !option->repeatable) {
            return usage_error(program, "the argument '" + flag_with_placeholder(*option) +
                                            "' cannot be used multiple times");
        }
        seen[index] = true;
        if (std::string why = option->set(options, *value); !why.empty()) {
            return usage_error(program, invalid_value(*value, *option, why));
        }
    }

    std::string missing;
    for (size_t i = 0; i < table.size(); ++i) {
        if (seen[i]) continue;
        if (table[i].required) {
            missing += "\n  " + flag_with_placeholder(table[i]);
        } else if (table[i].default_value) {
            std::string why = table[i].set(options, *table[i].default_value);
            if (!why.empty()) {
                return usage_error(program, "The following required argument was not provided: " +
                                                std::string(table[i].name));
            }
        }
    }
    if (!missing.empty()) {
        return usage_error(program,
                           "the following required arguments were not provided:" + missing);
    }
    if (std::string conflict = check_combinations(options); !conflict.empty()) {
        return usage_error(program, conflict);
    }
    ParseResult result;
    result.options = std::move(options);
    return result;
}

ExporterOptions parse(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::string_view program = argc > 0 ? argv[0] : "plumo-exporter";
    if (auto slash = program.rfind('/'); slash != program.npos) program = program.substr(slash + 1);
    running_program() = program;
    ParseResult result = parse_args(program, args);
    if (!result.options) {
        std::FILE* stream = result.exit_code == 0 ? stdout : stderr;
        const std::string& text = result.exit_code == 0 ? result.out : result.err;
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
        std::exit(result.exit_code);
    }
    scrub_password(argc, argv);
    // The broker's TLS files and the password file are read again at every connection
    // attempt; one that cannot be read now would fail every attempt, so it is a usage error
    // at once.
    const ExporterOptions& o = *result.options;
    for (auto [name, path] : {std::pair{"amqp_tls_ca_file", &o.amqp_tls_ca_file},
                              std::pair{"amqp_tls_cert_file", &o.amqp_tls_cert_file},
                              std::pair{"amqp_tls_key_file", &o.amqp_tls_key_file},
                              std::pair{"amqp_passwd_file", &o.amqp_passwd_file}}) {
        if (!*path) continue;
        if (std::FILE* file = std::fopen((*path)->c_str(), "rb")) {
            std::fclose(file);
        } else {
            exit_with_usage_error(name, **path, std::strerror(errno));
        }
    }
    return std::move(*result.options);
}

std::string usage_error_text(std::string_view program, std::string_view option,
                             std::string_view value, const std::string& why) {
    const OptionDef* def = find_option(option);
    if (def == nullptr) return usage_error_message(program, why);
    return usage_error_message(program, invalid_value(value, *def, why));
}

void exit_with_usage_error(std::string_view option, std::string_view value,
                           const std::string& why) {
    std::string text = usage_error_text(running_program(), option, value, why);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::exit(2);
}

void scrub_password(int argc, char** argv) {
    auto scrub = [](char* value) {
        size_t len = std::strlen(value);
        std::memset(value, '*', len < 3 ? len : 3);
        if (len > 3) std::memset(value + 3, '\0', len - 3);
    };
    constexpr std::string_view flag = "--amqp_passwd";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == flag && i + 1 < argc) {
            scrub(argv[++i]);
        } else if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=') {
            scrub(argv[i] + flag.size() + 1);
        }
    }
}

namespace {

// The brokers `amqp_host` lists. A record built by the parser always splits; one built by hand
// with a host the parser would refuse is taken as one host, as given.
std::vector<config::AmqpHost> amqp_hosts(const ExporterOptions& o) {
    auto hosts = config::split_amqp_hosts(o.amqp_host);
    if (!hosts) return {{o.amqp_host, std::nullopt}};
    return std::move(hosts).value();
}

// The one construction of the AMQP URI of one broker, with `password` in the password's place:
// the URI and its masked twin differ in nothing else.
std::string amqp_uri_with(const ExporterOptions& o, const config::AmqpHost& host,
                          std::string_view password) {
    std::string uri = o.amqp_tls_ca_file ? "amqps://" : "amqp://";
    if (o.amqp_passwd || o.amqp_passwd_file) uri += o.amqp_user + ":" + std::string(password) + "@";
    uri += host.host + ":" + std::to_string(host.port.value_or(o.amqp_port));
    if (o.amqp_vhost) uri += "/" + *o.amqp_vhost;
    return uri;
}

}  // namespace

std::string gen_amqp_uri(const ExporterOptions& o) {
    return amqp_uri_with(o, amqp_hosts(o).front(), o.amqp_passwd.value_or(""));
}

std::string gen_masked_amqp_uri(const ExporterOptions& o) {
    return amqp_uri_with(o, amqp_hosts(o).front(), "***");
}

std::vector<config::AmqpEndpoint> gen_amqp_endpoints(const ExporterOptions& o) {
    std::optional<config::AmqpTls> tls;
    if (o.amqp_tls_ca_file) {
        tls = config::AmqpTls{*o.amqp_tls_ca_file, std::nullopt};
        if (o.amqp_tls_cert_file && o.amqp_tls_key_file) {
            tls->client = {*o.amqp_tls_cert_file, *o.amqp_tls_key_file};
        }
    }
    const config::AmqpSession session{o.amqp_connection_name, o.amqp_confirm};
    std::vector<config::AmqpEndpoint> endpoints;
    for (const config::AmqpHost& host : amqp_hosts(o)) {
        endpoints.push_back({amqp_uri_with(o, host, o.amqp_passwd.value_or("")),
                             amqp_uri_with(o, host, "***"), tls, session, o.amqp_passwd_file});
    }
    return endpoints;
}

config::AmqpEndpoint gen_amqp_endpoint(const ExporterOptions& o) {
    return gen_amqp_endpoints(o).front();
}

std::string gen_libvirt_uri(const ExporterOptions& o) {
    if (o.libvirt_driver != "qemu+tcp" && o.libvirt_driver != "tcp+qemu") {
        return "qemu:///system";
    }
    // URI syntax needs an IPv6 literal in brackets.
    std::string host = o.libvirt_addr.text();
    if (o.libvirt_addr.family == util::IpAddr::Family::v6) host = "[" + host + "]";
    return o.libvirt_driver + "://" + o.libvirt_user + "@" + host + ":" +
           std::to_string(o.libvirt_port) + "/" + o.libvirt_path;
}

std::string render(const ExporterOptions& o) {
    auto quoted = [](const std::string& s) { return util::quote(s); };
    auto optional = [&](const std::optional<std::string>& s) {
        return s ? "Some(" + quoted(*s) + ")" : std::string("None");
    };
    std::string allow = "[";
    for (size_t i = 0; i < o.allow_addr.size(); ++i) {
        if (i > 0) allow += ", ";
        allow += o.allow_addr[i].text();
    }
    allow += "]";
    std::string out = "ExporterOptions { ";
    out += "listen_addr: " + o.listen_addr.text();
    out += ", allow_addr: " + allow;
    out += ", amqp_user: " + quoted(o.amqp_user);
    out += std::string(", amqp_passwd: ") + (o.amqp_passwd ? "Some(\"***\")" : "None");
    out += ", amqp_host: " + quoted(o.amqp_host);
    out += ", amqp_port: " + std::to_string(o.amqp_port);
    out += ", amqp_vhost: " + optional(o.amqp_vhost);
    out += ", amqp_retry_max: " + std::to_string(o.amqp_retry_max);
    out += ", amqp_retry_interval: " + std::to_string(o.amqp_retry_interval);
    out += ", libvirt_ticker: " + std::to_string(o.libvirt_ticker);
    out += ", libvirt_driver: " + quoted(o.libvirt_driver);
    out += ", libvirt_user: " + quoted(o.libvirt_user);
    out += ", libvirt_addr: " + o.libvirt_addr.text();
    out += ", libvirt_port: " + std::to_string(o.libvirt_port);
    out += ", libvirt_path: " + quoted(o.libvirt_path);
    out += ", web_config_file: " + optional(o.web_config_file);
    out += ", amqp_tls_ca_file: " + optional(o.amqp_tls_ca_file);
    out += ", amqp_tls_cert_file: " + optional(o.amqp_tls_cert_file);
    out += ", amqp_tls_key_file: " + optional(o.amqp_tls_key_file);
    out += std::string(", amqp_confirm: ") + (o.amqp_confirm ? "true" : "false");
    out += ", amqp_connection_name: " + optional(o.amqp_connection_name);
    out += ", amqp_passwd_file: " + optional(o.amqp_passwd_file);
    out += ", forget_gone_after: " + std::to_string(o.forget_gone_after);
    out += ", missed_ticks: " + std::string(choice_name(o.missed_ticks, MISSED_TICKS));
    out += ", collection: " + std::string(choice_name(o.collection, COLLECTIONS));
    out += ", helper_refresh: " + std::to_string(o.helper_refresh);
    out += " }";
    return out;
}

}  // namespace plumo::options
