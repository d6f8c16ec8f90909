#include "http/web_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "http/tls/names.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace plumo::http {
namespace {

namespace fs = std::filesystem;

// Thrown inside the parser only: parse_web_config turns it into its result.
struct Refusal {
    WebConfigError error;
};

[[noreturn]] void refuse(std::string key, std::string reason) {
    throw Refusal{{std::move(key), std::move(reason)}};
}

// The dotted name of `name` under `parent`; names from the file have their control
// characters escaped, since the key ends up in a log line.
std::string dotted(const std::string& parent, std::string_view name) {
    std::string escaped = util::escape_controls(name);
    return parent.empty() ? escaped : parent + "." + escaped;
}

std::string line_of(const YAML::Node& node) {
    return "line " + std::to_string(node.Mark().line + 1);
}

// What a value is, for messages; a single value is quoted as written.
std::string describe(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Sequence:
            return "a list";
        case YAML::NodeType::Map:
            return "a mapping";
        case YAML::NodeType::Scalar:
            return util::quote(node.Scalar());
        default:
            return "empty";
    }
}

struct Entry {
    std::string name;
    YAML::Node value;
};

// A mapping's entries in file order. A key given twice is refused, as is a key that is not
// a single value.
std::vector<Entry> entries_of(const YAML::Node& node, const std::string& key) {
    if (!node.IsMap()) refuse(key, "must be a mapping of keys to values, not " + describe(node));
    std::vector<Entry> entries;
    for (const auto& pair : node) {
        if (!pair.first.IsScalar()) {
            refuse(key, "has a key that is " + describe(pair.first) + " (" + line_of(pair.first) +
                            "); keys are plain names");
        }
        const std::string& name = pair.first.Scalar();
        bool seen = std::any_of(entries.begin(), entries.end(),
                                [&](const Entry& e) { return e.name == name; });
        if (seen)
            refuse(dotted(key, name), "is given twice (again at " + line_of(pair.first) + ")");
        entries.push_back({name, pair.second});
    }
    return entries;
}

[[noreturn]] void refuse_unknown(const std::string& key, std::string_view known) {
    refuse(key, "unknown key; the keys here are " + std::string(known));
}

[[noreturn]] void refuse_unsupported(const std::string& key, std::string_view instead) {
    refuse(key, "not supported by this exporter" + std::string(instead));
}

// A key given no value ("key:", "key: ~") counts as absent: none.
std::optional<std::string> string_value(const YAML::Node& node, const std::string& key) {
    if (node.IsNull()) return std::nullopt;
    if (!node.IsScalar()) refuse(key, "must be a single value, not " + describe(node));
    return node.Scalar();
}

std::optional<bool> bool_value(const YAML::Node& node, const std::string& key) {
    if (node.IsNull()) return std::nullopt;
    bool value = false;
    // A quoted "true" is a string, not a boolean.
    if (node.IsScalar() && node.Tag() == "!") {
        refuse(key, "must be true or false without quotes, not the text " + describe(node));
    }
    if (node.IsScalar() && YAML::convert<bool>::decode(node, value)) return value;
    refuse(key, "must be true or false, not " + describe(node));
}

std::vector<std::string> string_list(const YAML::Node& node, const std::string& key) {
    std::vector<std::string> items;
    if (node.IsNull()) return items;
    if (!node.IsSequence()) refuse(key, "must be a list, not " + describe(node));
    for (const YAML::Node& item : node) {
        if (item.IsNull()) {
            items.emplace_back();
        } else if (item.IsScalar()) {
            items.push_back(item.Scalar());
        } else {
            refuse(key, "must be a list of single values, but has " + describe(item) + " (" +
                            line_of(item) + ")");
        }
    }
    return items;
}

// Relative paths are taken against the configuration file's directory; absolute ones, and an
// empty one (absent), stay as written.
std::string resolve(const fs::path& directory, const std::string& path) {
    if (path.empty() || fs::path(path).is_absolute()) return path;
    return (directory / path).lexically_normal().string();
}

// The value that `name` stands for in a table of names.
template <typename Value, size_t N>
std::optional<Value> look_up(const std::array<std::pair<std::string_view, Value>, N>& table,
                             std::string_view name) {
    for (const auto& [text, value] : table) {
        if (text == name) return value;
    }
    return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> VERSIONS = {{
    {"TLS10", TlsVersion::tls10},
    {"TLS11", TlsVersion::tls11},
    {"TLS12", TlsVersion::tls12},
    {"TLS13", TlsVersion::tls13},
}};

std::optional<TlsVersion> version_value(const YAML::Node& node, const std::string& key) {
    auto text = string_value(node, key);
    if (!text) return std::nullopt;
    auto version = look_up(VERSIONS, *text);
    if (!version) {
        refuse(key,
               "unknown TLS version " + util::quote(*text) + "; one of TLS10, TLS11, TLS12, TLS13");
    }
    return *version;
}

constexpr std::array<std::pair<std::string_view, ClientAuth>, 7> CLIENT_AUTH_TYPES = {{
    {"", ClientAuth::no_client_cert},
    {"NoClientCert", ClientAuth::no_client_cert},
    {"RequestClientCert", ClientAuth::request_client_cert},
    {"RequireAnyClientCert", ClientAuth::require_any_client_cert},
    // The name the format first documented for RequireAnyClientCert, still accepted.
    {"RequireClientCert", ClientAuth::require_any_client_cert},
    {"VerifyClientCertIfGiven", ClientAuth::verify_client_cert_if_given},
    {"RequireAndVerifyClientCert", ClientAuth::require_and_verify_client_cert},
}};

// The name the format documents for `mode` (the first in the table; the old name comes after).
std::string_view client_auth_name(ClientAuth mode) {
    for (const auto& [text, value] : CLIENT_AUTH_TYPES) {
        if (!text.empty() && value == mode) return text;
    }
    return "";
}

std::vector<std::string> cipher_suites_value(const YAML::Node& node, const std::string& key) {
    std::vector<std::string> names = string_list(node, key);
    for (const std::string& name : names) {
        if (!tls::find_cipher_suite(name)) {
            refuse(key, "unknown or insecure cipher suite " + util::quote(name) + "; one of " +
                            tls::cipher_suite_names());
        }
    }
    return names;
}

std::vector<std::string> curves_value(const YAML::Node& node, const std::string& key) {
    std::vector<std::string> names = string_list(node, key);
    for (const std::string& name : names) {
        if (!tls::find_group(name)) {
            refuse(key, "unknown curve " + util::quote(name) + "; one of " + tls::curve_names());
        }
    }
    return names;
}

const std::string TLS = "tls_server_config";

// The whole-section rules, once every key has been read.
void check_tls(const TlsServerConfig& tls) {
    if (tls.cert_file.empty()) {
        refuse(TLS + ".cert_file", "missing: serving TLS needs cert_file and key_file");
    }
    if (tls.key_file.empty()) {
        refuse(TLS + ".key_file", "missing: serving TLS needs cert_file and key_file");
    }
    std::string mode(client_auth_name(tls.client_auth_type));
    if (!tls.client_ca_file.empty() && tls.client_auth_type == ClientAuth::no_client_cert) {
        refuse(TLS + ".client_ca_file",
               "is given, but client_auth_type is NoClientCert, which asks for no client "
               "certificate");
    }
    if (tls.client_ca_file.empty() && verifies_client_certificate(tls.client_auth_type)) {
        // Verifying against the system's public authorities would admit anyone who can get
        // a certificate from one of them.
        refuse(TLS + ".client_ca_file",
               "missing: client_auth_type " + mode + " verifies client certificates against it");
    }
    if (!tls.client_allowed_sans.empty() && !requires_client_certificate(tls.client_auth_type)) {
        refuse(TLS + ".client_allowed_sans",
               "needs client_auth_type RequireAnyClientCert or RequireAndVerifyClientCert: with " +
                   mode + " a client may send no certificate, which leaves no name to check");
    }
    if (tls.max_version && *tls.max_version < tls.min_version) {
        refuse(TLS + ".min_version", "is newer than max_version, so no TLS version is left");
    }
}

std::optional<TlsServerConfig> read_tls(const YAML::Node& node, const fs::path& directory) {
    if (node.IsNull()) return std::nullopt;
    TlsServerConfig tls;
    bool client_auth_given = false;
    for (const Entry& entry : entries_of(node, TLS)) {
        const std::string& name = entry.name;
        const YAML::Node& value = entry.value;
        std::string key = dotted(TLS, name);
        if (name == "cert_file") {
            tls.cert_file = resolve(directory, string_value(value, key).value_or(""));
        } else if (name == "key_file") {
            tls.key_file = resolve(directory, string_value(value, key).value_or(""));
        } else if (name == "client_ca_file") {
            tls.client_ca_file = resolve(directory, string_value(value, key).value_or(""));
        } else if (name == "client_auth_type") {
            std::string text = string_value(value, key).value_or("");
            auto mode = look_up(CLIENT_AUTH_TYPES, text);
            if (!mode) {
                refuse(key, "unknown client auth type " + util::quote(text) +
                                "; one of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                                "VerifyClientCertIfGiven, RequireAndVerifyClientCert");
            }
            tls.client_auth_type = *mode;
            client_auth_given = !text.empty();
        } else if (name == "client_allowed_sans") {
            tls.client_allowed_sans = string_list(value, key);
        } else if (name == "min_version") {
            tls.min_version = version_value(value, key).value_or(TlsVersion::tls12);
        } else if (name == "max_version") {
            tls.max_version = version_value(value, key);
        } else if (name == "cipher_suites") {
            tls.cipher_suites = cipher_suites_value(value, key);
        } else if (name == "curve_preferences") {
            tls.curve_preferences = curves_value(value, key);
        } else if (name == "prefer_server_cipher_suites") {
            tls.prefer_server_cipher_suites = bool_value(value, key).value_or(true);
        } else if (name == "cert" || name == "key" || name == "client_ca") {
            refuse_unsupported(key, ": give the PEM text in a file, named by " + name + "_file");
        } else {
            refuse_unknown(key,
                           "cert_file, key_file, client_auth_type, client_ca_file, "
                           "client_allowed_sans, min_version, max_version, cipher_suites, "
                           "prefer_server_cipher_suites, curve_preferences");
        }
    }
    // The section turns TLS on only when it names a certificate, a key, a client authority
    // or a client auth type; otherwise the endpoint stays in clear text.
    bool enabled = !tls.cert_file.empty() || !tls.key_file.empty() || !tls.client_ca_file.empty() ||
                   client_auth_given;
    if (!enabled) return std::nullopt;
    check_tls(tls);
    return tls;
}

struct HeaderRule {
    std::string_view name;
    std::array<std::string_view, 2> values;  // the values allowed, any case; all empty: any
};

constexpr std::array<HeaderRule, 5> HEADER_RULES = {{
    {"Content-Security-Policy", {}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-XSS-Protection", {}},
    {"Strict-Transport-Security", {}},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

void check_header(const std::string& key, std::string_view name, const std::string& value) {
    auto rule = std::find_if(HEADER_RULES.begin(), HEADER_RULES.end(),
                             [&](const HeaderRule& r) { return r.name == name; });
    if (rule == HEADER_RULES.end()) {
        refuse(key,
               "this header cannot be set; the headers here are Content-Security-Policy, "
               "X-Frame-Options, X-Content-Type-Options, X-XSS-Protection, "
               "Strict-Transport-Security");
    }
    // A line break would end the header early and let the file write the response.
    bool controls = std::any_of(value.begin(), value.end(), [](unsigned char c) {
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
    if (controls) refuse(key, "must not hold control characters");
    if (rule->values[0].empty()) return;
    std::string folded = lower(value);
    if (std::find(rule->values.begin(), rule->values.end(), folded) != rule->values.end()) return;
    std::string allowed;
    for (std::string_view v : rule->values) {
        if (v.empty()) continue;
        allowed += allowed.empty() ? "" : " or ";
        allowed += v;
    }
    refuse(key, "must be " + allowed + " (any case), not " + util::quote(value));
}

const std::string HTTP = "http_server_config";

HttpServerConfig read_http(const YAML::Node& node) {
    HttpServerConfig http;
    if (node.IsNull()) return http;
    for (const Entry& entry : entries_of(node, HTTP)) {
        std::string key = dotted(HTTP, entry.name);
        if (entry.name == "http2") {
            http.http2 = bool_value(entry.value, key).value_or(true);
        } else if (entry.name == "headers") {
            if (entry.value.IsNull()) continue;
            for (const Entry& header : entries_of(entry.value, key)) {
                std::string header_key = dotted(key, header.name);
                std::string value = string_value(header.value, header_key).value_or("");
                check_header(header_key, header.name, value);
                // Blank: the header is not set.
                if (!value.empty()) http.headers.emplace_back(header.name, value);
            }
        } else {
            refuse_unknown(key, "http2, headers");
        }
    }
    std::sort(http.headers.begin(), http.headers.end());
    return http;
}

bool is_bcrypt_alphabet(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", then 22 characters of salt
// and 31 of hash.
bool is_bcrypt_hash(std::string_view hash) {
    if (hash.size() != 60 || hash.substr(0, 2) != "$2" || hash[3] != '$' || hash[6] != '$') {
        return false;
    }
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    std::string_view rest = hash.substr(7);
    return std::all_of(rest.begin(), rest.end(), is_bcrypt_alphabet);
}

const std::string USERS = "basic_auth_users";

std::map<std::string, std::string> read_users(const YAML::Node& node) {
    std::map<std::string, std::string> users;
    if (node.IsNull()) return users;
    for (const Entry& entry : entries_of(node, USERS)) {
        std::string key = dotted(USERS, entry.name);
        if (entry.name.find(':') != std::string::npos) {
            refuse(key,
                   "a user name cannot hold ':': basic auth ends the user name at the first colon");
        }
        // The hash is a secret: messages never quote it.
        std::string hash = string_value(entry.value, key).value_or("");
        if (!is_bcrypt_hash(hash)) {
            refuse(key,
                   "is not a bcrypt hash: $2a$, $2b$ or $2y$, a cost from 04 to 31, \"$\" and 53 "
                   "characters of salt and hash, as `htpasswd -nBC 10 \"\" | tr -d ':\\n'` "
                   "writes it");
        }
        users.emplace(entry.name, std::move(hash));
    }
    return users;
}

WebConfig read_config(const YAML::Node& root, const fs::path& directory) {
    WebConfig config;
    // An empty file (or one of comments only) is a configuration with every default.
    if (root.IsNull()) return config;
    if (!root.IsMap())
        refuse("", "the file must be a mapping of keys to values, not " + describe(root));
    for (const Entry& entry : entries_of(root, "")) {
        if (entry.name == "tls_server_config") {
            config.tls_server_config = read_tls(entry.value, directory);
        } else if (entry.name == "http_server_config") {
            config.http_server_config = read_http(entry.value);
        } else if (entry.name == "basic_auth_users") {
            config.basic_auth_users = read_users(entry.value);
        } else if (entry.name == "rate_limit") {
            refuse_unsupported(dotted("", entry.name), "");
        } else {
            refuse_unknown(dotted("", entry.name),
                           "tls_server_config, http_server_config, basic_auth_users");
        }
    }
    return config;
}

std::string syntax_error(const YAML::Mark& mark, const std::string& message) {
    return "YAML syntax error at line " + std::to_string(mark.line + 1) + ", column " +
           std::to_string(mark.column + 1) + ": " + message;
}

struct ReadFailure {
    std::string reason;
};

// The whole file, or why it cannot be read.
util::Result<std::string, ReadFailure> read_text(const std::string& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return ReadFailure{std::strerror(errno)};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return ReadFailure{std::strerror(errno)};
    if (S_ISDIR(info.st_mode)) return ReadFailure{"is a directory"};
    std::string text;
    std::array<char, 16384> buffer{};
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadFailure{std::strerror(errno)};
        if (n == 0) return text;
        text.append(buffer.data(), static_cast<size_t>(n));
    }
}

}  // namespace

bool requires_client_certificate(ClientAuth mode) {
    return mode == ClientAuth::require_any_client_cert ||
           mode == ClientAuth::require_and_verify_client_cert;
}

bool verifies_client_certificate(ClientAuth mode) {
    return mode == ClientAuth::verify_client_cert_if_given ||
           mode == ClientAuth::require_and_verify_client_cert;
}

util::Result<WebConfig, WebConfigError> parse_web_config(std::string_view text,
                                                         const std::string& directory) {
    try {
        YAML::Node root = YAML::Load(std::string(text));
        return read_config(root, fs::path(directory));
    } catch (const Refusal& refusal) {
        return refusal.error;
    } catch (const YAML::ParserException& e) {
        return WebConfigError{"", syntax_error(e.mark, e.msg)};
    } catch (const YAML::Exception& e) {
        return WebConfigError{"", "cannot read the YAML: " + e.msg};
    }
}

util::Result<WebConfig, WebConfigError> load_web_config(const std::string& path) {
    auto text = read_text(path);
    if (!text) return WebConfigError{"", "cannot read " + path + ": " + text.error().reason};
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return WebConfigError{"", "cannot resolve " + path + ": " + ec.message()};
    return parse_web_config(*text, absolute.parent_path().string());
}

}  // namespace plumo::http
