// The command line: the input split at NUL bytes gives the arguments.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "config/options.hpp"

using namespace plumo;

namespace {

// The command line that gives `o` back: every field spelled out, the list one address at a
// time. Text fields go after "=" so that one beginning with "--" stays a value.
std::vector<std::string> spell(const options::ExporterOptions& o) {
    std::vector<std::string> args{
        "--listen_addr=" + o.listen_addr.text(),
        "--amqp_user=" + o.amqp_user,
        "--amqp_host=" + o.amqp_host,
        "--amqp_port=" + std::to_string(o.amqp_port),
        "--amqp_retry_max=" + std::to_string(o.amqp_retry_max),
        "--amqp_retry_interval=" + std::to_string(o.amqp_retry_interval),
        "--libvirt_ticker=" + std::to_string(o.libvirt_ticker),
        "--libvirt_driver=" + o.libvirt_driver,
        "--libvirt_user=" + o.libvirt_user,
        "--libvirt_addr=" + o.libvirt_addr.text(),
        "--libvirt_port=" + std::to_string(o.libvirt_port),
        "--libvirt_path=" + o.libvirt_path,
        "--forget_gone_after=" + std::to_string(o.forget_gone_after),
        std::string("--missed_ticks=") +
            (o.missed_ticks == plumo::options::MissedTicks::merge ? "merge" : "count"),
        std::string("--collection=") +
            (o.collection == plumo::options::Collection::lean ? "lean" : "fresh"),
        "--helper_refresh=" + std::to_string(o.helper_refresh),
    };
    for (const auto& ip : o.allow_addr) args.push_back("--allow_addr=" + ip.text());
    if (o.amqp_passwd) args.push_back("--amqp_passwd=" + *o.amqp_passwd);
    if (o.amqp_vhost) args.push_back("--amqp_vhost=" + *o.amqp_vhost);
    if (o.amqp_confirm) args.push_back("--amqp_confirm");
    if (o.amqp_connection_name) args.push_back("--amqp_connection_name=" + *o.amqp_connection_name);
    for (const auto& [flag, path] : {std::pair{"--web_config_file=", &o.web_config_file},
                                     std::pair{"--amqp_passwd_file=", &o.amqp_passwd_file},
                                     std::pair{"--amqp_tls_ca_file=", &o.amqp_tls_ca_file},
                                     std::pair{"--amqp_tls_cert_file=", &o.amqp_tls_cert_file},
                                     std::pair{"--amqp_tls_key_file=", &o.amqp_tls_key_file}}) {
        if (*path) args.push_back(flag + **path);
    }
    return args;
}

options::ParseResult parse(const std::vector<std::string>& args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    return options::parse_args("plumo-exporter", views);
}

// Scrubs argv as the process gets it (writable, NUL-terminated strings) and returns it.
std::vector<std::string> scrub(const std::vector<std::string>& args) {
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    storage.emplace_back(std::begin("plumo-exporter"), std::end("plumo-exporter"));
    for (const auto& a : args) {
        storage.emplace_back(a.begin(), a.end());
        storage.back().push_back('\0');
    }
    for (auto& s : storage) argv.push_back(s.data());
    options::scrub_password(static_cast<int>(argv.size()), argv.data());
    for (size_t i = 1; i < argv.size(); ++i) {
        fuzz::check(std::strlen(argv[i]) <= args[i - 1].size(), "scrubbing never lengthens");
    }
    return {argv.begin() + 1, argv.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    if (size > 0) {
        std::string_view input(reinterpret_cast<const char*>(data), size);
        for (size_t start = 0;;) {
            size_t nul = input.find('\0', start);
            args.emplace_back(input.substr(start, nul - start));
            if (nul == input.npos) break;
            start = nul + 1;
        }
    }
    options::ParseResult result = parse(args);
    std::vector<std::string> scrubbed = scrub(args);
    if (!result.options) {
        if (result.exit_code == 0) {
            fuzz::check(!result.out.empty() && result.err.empty(), "help goes to stdout");
        } else {
            fuzz::check(result.exit_code == 2, "a usage error ends with status 2");
            fuzz::check(result.err.find("--help") != std::string::npos, "with a hint to --help");
        }
        return 0;
    }
    const options::ExporterOptions& o = *result.options;
    fuzz::check(result.exit_code == 0, "success ends with status 0");
    std::string rendered = options::render(o);
    if (o.amqp_passwd && o.amqp_passwd->size() > 3) {
        options::ParseResult seen = parse(scrubbed);
        fuzz::check(!seen.options || seen.options->amqp_passwd != o.amqp_passwd,
                    "the password is gone from argv");
    }
    if (o.amqp_passwd) {
        options::ExporterOptions other = o;
        other.amqp_passwd = *o.amqp_passwd + "x";
        fuzz::check(options::render(other) == rendered, "the password never shows");
    }
    (void)options::gen_amqp_uri(o);
    (void)options::gen_libvirt_uri(o);
    options::ParseResult again = parse(spell(o));
    fuzz::check(again.options.has_value(), "the spelled-out options parse");
    fuzz::check(options::render(*again.options) == rendered, "options round-trip");
    fuzz::check(again.options->amqp_passwd == o.amqp_passwd, "the password round-trips");
    return 0;
}
