#include "config/web_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "config/bcrypt_format.hpp"
#include "config/duration.hpp"
#include "config/tls_names.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace plumo::config {
namespace {

namespace fs = std::filesystem;

// Thrown inside the parser only: parse_web_config turns it into its result.
struct Refusal {
    WebConfigError error;
};

Position position_of(const YAML::Mark& mark) {
    if (mark.is_null()) return {};
    return {mark.line + 1, mark.column + 1};
}

// A node given no value has no place of its own: it is where its key is.
Position position_of(const YAML::Node& node, Position otherwise = {}) {
    Position own = position_of(node.Mark());
    return own.line > 0 ? own : otherwise;
}

[[noreturn]] void refuse(std::string key, Position position, std::string reason) {
    throw Refusal{{std::move(key), std::move(reason), position}};
}

// The dotted name of `name` under `parent`; names from the file have their control
// characters escaped, since the key ends up in a log line.
std::string dotted(const std::string& parent, std::string_view name) {
    std::string escaped = util::escape_controls(name);
    return parent.empty() ? escaped : parent + "." + escaped;
}

std::string place_text(Position position) {
    return "line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
}

// What a value is, for messages, never what it says.
std::string kind_of(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Sequence:
            return "a list";
        case YAML::NodeType::Map:
            return "a mapping";
        case YAML::NodeType::Scalar:
            return "a single value";
        default:
            return "empty";
    }
}

// A key of a mapping with its value and where each stands.
struct Field {
    std::string name;  // as written
    std::string key;   // dotted from the top, for messages
    Position key_position;
    YAML::Node value;
    Position position;  // of the value, or of the key when there is none
};

// A mapping's entries in file order. A key given twice is refused, as is a key that is not
// a single value.
std::vector<Field> fields_of(const YAML::Node& node, const std::string& key, Position where) {
    if (!node.IsMap()) {
        refuse(key, position_of(node, where),
               "must be a mapping of keys to values, not " + kind_of(node));
    }
    std::vector<Field> fields;
    for (const auto& pair : node) {
        Position key_position = position_of(pair.first, where);
        if (!pair.first.IsScalar()) {
            refuse(key, key_position,
                   "has a key that is " + kind_of(pair.first) + "; keys are plain names");
        }
        const std::string& name = pair.first.Scalar();
        auto seen = std::find_if(fields.begin(), fields.end(),
                                 [&](const Field& f) { return f.name == name; });
        if (seen != fields.end()) {
            refuse(dotted(key, name), key_position,
                   "is given twice (first at " + place_text(seen->key_position) + ")");
        }
        fields.push_back({name, dotted(key, name), key_position, pair.second,
                          position_of(pair.second, key_position)});
    }
    return fields;
}

[[noreturn]] void refuse_unknown(const Field& field, std::string_view known) {
    refuse(field.key, field.key_position, "unknown key; the keys here are " + std::string(known));
}

// A key given no value ("key:", "key: ~") counts as absent: none.
std::optional<std::string> string_value(const Field& field) {
    if (field.value.IsNull()) return std::nullopt;
    if (!field.value.IsScalar()) {
        refuse(field.key, field.position, "must be a single value, not " + kind_of(field.value));
    }
    return field.value.Scalar();
}

// A quoted scalar is text whatever it says; a plain one may be a number or a boolean.
bool is_quoted(const YAML::Node& node) {
    return node.IsScalar() && node.Tag() == "!";
}

std::optional<bool> bool_value(const Field& field) {
    if (field.value.IsNull()) return std::nullopt;
    if (is_quoted(field.value)) {
        refuse(field.key, field.position,
               "must be true or false without quotes, not a quoted text");
    }
    bool value = false;
    if (field.value.IsScalar() && YAML::convert<bool>::decode(field.value, value)) return value;
    refuse(field.key, field.position, "must be true or false");
}

// A whole decimal number written without quotes; none for anything else.
std::optional<int64_t> plain_integer(const YAML::Node& node) {
    if (!node.IsScalar() || is_quoted(node)) return std::nullopt;
    std::string_view text = node.Scalar();
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Each item of a list with where it stands; none when the key is given no value.
struct Item {
    std::string text;
    Position position;
};

std::optional<std::vector<Item>> string_list(const Field& field) {
    if (field.value.IsNull()) return std::nullopt;
    if (!field.value.IsSequence()) {
        refuse(field.key, field.position, "must be a list, not " + kind_of(field.value));
    }
    std::vector<Item> items;
    for (const YAML::Node& item : field.value) {
        Position at = position_of(item, field.position);
        if (item.IsNull()) {
            items.push_back({"", at});
        } else if (item.IsScalar()) {
            items.push_back({item.Scalar(), at});
        } else {
            refuse(field.key, at, "must be a list of single values, but has " + kind_of(item));
        }
    }
    return items;
}

std::vector<std::string> texts_of(const std::vector<Item>& items) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const Item& item : items) texts.push_back(item.text);
    return texts;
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

std::optional<TlsVersion> version_value(const Field& field) {
    auto text = string_value(field);
    if (!text) return std::nullopt;
    auto version = look_up(VERSIONS, *text);
    if (!version) {
        refuse(field.key, field.position,
               "is not a TLS version; expected one of TLS10, TLS11, TLS12, TLS13");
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

std::string item_text(const std::vector<Item>& items, const Item& item) {
    return "item " + std::to_string(&item - items.data() + 1);
}

std::vector<std::string> cipher_suites_value(const Field& field) {
    std::vector<Item> items = string_list(field).value_or(std::vector<Item>{});
    for (const Item& item : items) {
        if (!find_cipher_suite(item.text)) {
            refuse(field.key, item.position,
                   item_text(items, item) +
                       " is not a cipher suite this exporter accepts (an unknown or insecure "
                       "one); expected one of " +
                       cipher_suite_names());
        }
    }
    return texts_of(items);
}

std::vector<std::string> curves_value(const Field& field) {
    std::vector<Item> items = string_list(field).value_or(std::vector<Item>{});
    for (const Item& item : items) {
        if (!find_group(item.text)) {
            refuse(field.key, item.position,
                   item_text(items, item) + " is not a curve; expected one of " + curve_names());
        }
    }
    return texts_of(items);
}

const std::string TLS = "tls_server_config";

Position where(const TlsServerConfig& tls, std::string_view name, Position section) {
    auto found = tls.positions.find(name);
    return found == tls.positions.end() ? section : found->second;
}

// Of a file and the same PEM text given inline, the file wins, as the format has it; the
// text left unused is worth a warning.
void note_shadowed(const TlsServerConfig& tls, std::string_view inline_key, const std::string& text,
                   const std::string& file, std::vector<std::string>& warnings) {
    if (text.empty() || file.empty()) return;
    warnings.push_back(tls.describe(inline_key) + " is not used: " + std::string(inline_key) +
                       "_file is given as well, and the file is read instead");
}

// The suites HTTP/2 requires of TLS 1.2 (RFC 9113, 9.2.2); clients may refuse a server that
// offers neither.
bool has_http2_suite(const std::vector<std::string>& suites) {
    return std::any_of(suites.begin(), suites.end(), [](const std::string& name) {
        return name == "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" ||
               name == "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    });
}

// The whole-section rules, once every key has been read.
void check_tls(const TlsServerConfig& tls, Position section, bool http2,
               std::vector<std::string>& warnings) {
    if (tls.cert_file.empty() && tls.cert.empty()) {
        refuse(TLS + ".cert_file", section,
               "missing: serving TLS needs a certificate, in cert_file or cert");
    }
    if (tls.key_file.empty() && tls.key.empty()) {
        refuse(TLS + ".key_file", section, "missing: serving TLS needs a key, in key_file or key");
    }
    bool has_ca = !tls.client_ca_file.empty() || !tls.client_ca.empty();
    if (has_ca && tls.client_auth_type == ClientAuth::no_client_cert) {
        std::string_view name = tls.client_ca_file.empty() ? "client_ca" : "client_ca_file";
        refuse(TLS + "." + std::string(name), where(tls, name, section),
               "is given, but client_auth_type is NoClientCert, which asks for no client "
               "certificate");
    }
    if (tls.max_version && *tls.max_version < tls.min_version) {
        refuse(TLS + ".min_version", where(tls, "min_version", section),
               "is newer than max_version, so no TLS version is left");
    }
    if (http2 && !tls.cipher_suites.empty() && tls.min_version < TlsVersion::tls13 &&
        !has_http2_suite(tls.cipher_suites)) {
        refuse(TLS + ".cipher_suites", where(tls, "cipher_suites", section),
               "leaves out the suite HTTP/2 requires of TLS 1.2: add "
               "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, "
               "or set http_server_config.http2 to false, or min_version to TLS13");
    }
    note_shadowed(tls, "cert", tls.cert, tls.cert_file, warnings);
    note_shadowed(tls, "key", tls.key, tls.key_file, warnings);
    note_shadowed(tls, "client_ca", tls.client_ca, tls.client_ca_file, warnings);
    std::string mode(client_auth_name(tls.client_auth_type));
    if (tls.verifies_against_system_store()) {
        warnings.push_back(
            tls.describe("client_auth_type") + " is " + mode +
            " without client_ca_file or client_ca: client certificates are verified against the "
            "system's certificate authorities, so a certificate that any of them issued passes");
    }
    if (tls.client_allowed_sans && tls.client_auth_type == ClientAuth::no_client_cert) {
        warnings.push_back(tls.describe("client_allowed_sans") +
                           " has no effect: client_auth_type NoClientCert asks for no client "
                           "certificate, so there is no name to check");
    }
}

const std::string_view TLS_KEYS =
    "cert, key, client_ca, cert_file, key_file, client_auth_type, client_ca_file, "
    "client_allowed_sans, min_version, max_version, cipher_suites, prefer_server_cipher_suites, "
    "curve_preferences";

// Sets the key of the section that `field` gives; false for a key the section does not have.
bool read_tls_key(TlsServerConfig& tls, const Field& field, const fs::path& directory,
                  bool& client_auth_given) {
    const std::string& name = field.name;
    auto path_of = [&] { return resolve(directory, string_value(field).value_or("")); };
    if (name == "cert_file") {
        tls.cert_file = path_of();
    } else if (name == "key_file") {
        tls.key_file = path_of();
    } else if (name == "client_ca_file") {
        tls.client_ca_file = path_of();
    } else if (name == "cert") {
        tls.cert = string_value(field).value_or("");
    } else if (name == "key") {
        tls.key = string_value(field).value_or("");
    } else if (name == "client_ca") {
        tls.client_ca = string_value(field).value_or("");
    } else if (name == "client_auth_type") {
        std::string text = string_value(field).value_or("");
        auto mode = look_up(CLIENT_AUTH_TYPES, text);
        if (!mode) {
            refuse(field.key, field.position,
                   "is not a client auth type; expected one of NoClientCert, RequestClientCert, "
                   "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert");
        }
        tls.client_auth_type = *mode;
        client_auth_given = !text.empty();
    } else if (name == "client_allowed_sans") {
        auto items = string_list(field);
        if (items) {
            tls.client_allowed_sans = texts_of(*items);
        } else {
            tls.client_allowed_sans.reset();
        }
    } else if (name == "min_version") {
        tls.min_version = version_value(field).value_or(TlsVersion::tls12);
    } else if (name == "max_version") {
        tls.max_version = version_value(field);
    } else if (name == "cipher_suites") {
        tls.cipher_suites = cipher_suites_value(field);
    } else if (name == "curve_preferences") {
        tls.curve_preferences = curves_value(field);
    } else if (name == "prefer_server_cipher_suites") {
        tls.prefer_server_cipher_suites = bool_value(field).value_or(true);
    } else {
        return false;
    }
    return true;
}

std::optional<TlsServerConfig> read_tls(const Field& section, const fs::path& directory, bool http2,
                                        std::vector<std::string>& warnings) {
    if (section.value.IsNull()) return std::nullopt;
    TlsServerConfig tls;
    bool client_auth_given = false;
    for (const Field& field : fields_of(section.value, TLS, section.position)) {
        if (!read_tls_key(tls, field, directory, client_auth_given)) {
            refuse_unknown(field, TLS_KEYS);
        }
        tls.positions[field.name] = field.position;
    }
    // The section turns TLS on only when it gives a certificate, a key, a client authority or
    // a client auth type; otherwise the endpoint stays in clear text.
    bool enabled = !tls.cert_file.empty() || !tls.cert.empty() || !tls.key_file.empty() ||
                   !tls.key.empty() || !tls.client_ca_file.empty() || !tls.client_ca.empty() ||
                   client_auth_given;
    if (!enabled) return std::nullopt;
    check_tls(tls, section.key_position, http2, warnings);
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

void check_header(const Field& header, const std::string& value) {
    auto rule = std::find_if(HEADER_RULES.begin(), HEADER_RULES.end(),
                             [&](const HeaderRule& r) { return r.name == header.name; });
    if (rule == HEADER_RULES.end()) {
        refuse(header.key, header.key_position,
               "this header cannot be set; the headers here are Content-Security-Policy, "
               "X-Frame-Options, X-Content-Type-Options, X-XSS-Protection, "
               "Strict-Transport-Security");
    }
    // A line break would end the header early and let the file write the response.
    bool controls = std::any_of(value.begin(), value.end(), [](unsigned char c) {
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
    if (controls) refuse(header.key, header.position, "must not hold control characters");
    if (rule->values[0].empty()) return;
    std::string folded = util::ascii_lowercase(value);
    if (std::find(rule->values.begin(), rule->values.end(), folded) != rule->values.end()) return;
    std::string allowed;
    for (std::string_view v : rule->values) {
        if (v.empty()) continue;
        allowed += allowed.empty() ? "" : " or ";
        allowed += v;
    }
    refuse(header.key, header.position, "must be " + allowed + " (any case)");
}

const std::string HTTP = "http_server_config";

HttpServerConfig read_http(const Field& section) {
    HttpServerConfig http;
    if (section.value.IsNull()) return http;
    for (const Field& field : fields_of(section.value, HTTP, section.position)) {
        if (field.name == "http2") {
            http.http2 = bool_value(field).value_or(true);
        } else if (field.name == "headers") {
            if (field.value.IsNull()) continue;
            for (const Field& header : fields_of(field.value, field.key, field.position)) {
                std::string value = string_value(header).value_or("");
                check_header(header, value);
                // Blank: the header is not set.
                if (!value.empty()) http.headers.emplace_back(header.name, value);
            }
        } else {
            refuse_unknown(field, "http2, headers");
        }
    }
    std::sort(http.headers.begin(), http.headers.end());
    return http;
}

const std::string USERS = "basic_auth_users";

std::map<std::string, std::string> read_users(const Field& section) {
    std::map<std::string, std::string> users;
    if (section.value.IsNull()) return users;
    for (const Field& field : fields_of(section.value, USERS, section.position)) {
        // A hash where the user name belongs (the two swapped) must not reach a message as a
        // key either.
        if (field.name.starts_with("$2") || field.name.find(':') != std::string::npos) {
            refuse(USERS, field.key_position,
                   "has a user name that holds ':' or looks like a bcrypt hash: the user names "
                   "are the keys, their hashes the values, and basic auth ends a user name at "
                   "the first colon");
        }
        std::string hash = string_value(field).value_or("");
        if (!is_bcrypt_hash(hash)) {
            refuse(field.key, field.position,
                   "is not a bcrypt hash: $2a$, $2b$ or $2y$, a cost from 04 to 31, \"$\" and 53 "
                   "characters of salt and hash, as `htpasswd -nBC 10 \"\" | tr -d ':\\n'` "
                   "writes it");
        }
        users.emplace(field.name, std::move(hash));
    }
    return users;
}

const std::string RATE = "rate_limit";

RateLimitConfig read_rate_limit(const Field& section, std::vector<std::string>& warnings) {
    RateLimitConfig rate;
    if (section.value.IsNull()) return rate;
    for (const Field& field : fields_of(section.value, RATE, section.position)) {
        if (field.name == "interval") {
            if (field.value.IsNull()) continue;
            std::optional<int64_t> number = plain_integer(field.value);
            std::optional<std::chrono::nanoseconds> interval;
            if (number) {
                // A number without a unit counts nanoseconds, as the format reads it.
                interval = std::chrono::nanoseconds(*number);
                if (*number != 0) {
                    warnings.push_back(describe_key(field.key, field.position) +
                                       " is a number without a unit, which counts nanoseconds; "
                                       "write a unit, such as 1s or 500ms");
                }
            } else if (field.value.IsScalar()) {
                interval = parse_duration(field.value.Scalar());
            }
            if (!interval) {
                refuse(field.key, field.position,
                       "is not a duration; expected a number with a unit such as 1s, 500ms or "
                       "1m30s, or 0 for no limit");
            }
            rate.interval = *interval;
        } else if (field.name == "burst") {
            if (field.value.IsNull()) continue;
            std::optional<int64_t> burst = plain_integer(field.value);
            if (!burst) {
                refuse(field.key, field.position, "must be a whole number, without quotes");
            }
            rate.burst = *burst;
        } else {
            refuse_unknown(field, "interval, burst");
        }
    }
    if (rate.on() && rate.burst <= 0) {
        warnings.push_back(describe_key(RATE, section.key_position) +
                           " has an interval but no burst above 0: no request has a token, so "
                           "every request is answered 429");
    }
    return rate;
}

WebConfig read_config(const YAML::Node& root, const fs::path& directory) {
    WebConfig config;
    // An empty file (or one of comments only) is a configuration with every default.
    if (root.IsNull()) return config;
    if (!root.IsMap()) {
        refuse("", position_of(root, {1, 1}),
               "the file must be a mapping of keys to values, not " + kind_of(root));
    }
    std::vector<Field> fields = fields_of(root, "", {1, 1});
    // Whether HTTP/2 is on bears on the TLS section's rules, wherever the file says it.
    for (const Field& field : fields) {
        if (field.name == "http_server_config") config.http_server_config = read_http(field);
    }
    for (const Field& field : fields) {
        if (field.name == "tls_server_config") {
            config.tls_server_config =
                read_tls(field, directory, config.http_server_config.http2, config.warnings);
        } else if (field.name == "http_server_config") {
            continue;
        } else if (field.name == "basic_auth_users") {
            config.basic_auth_users = read_users(field);
        } else if (field.name == "rate_limit") {
            config.rate_limit = read_rate_limit(field, config.warnings);
        } else {
            refuse_unknown(field,
                           "tls_server_config, http_server_config, basic_auth_users, rate_limit");
        }
    }
    return config;
}

// yaml-cpp's message, but only when it is one of its fixed texts: a few of its messages end in
// the text they stumbled on ("unknown escape character: ..."), which is cut off here.
std::string yaml_reason(const std::string& message) {
    static const std::array<std::string_view, 3> QUOTING = {YAML::ErrorMsg::YAML_VERSION,
                                                            YAML::ErrorMsg::INVALID_UNICODE,
                                                            YAML::ErrorMsg::INVALID_ESCAPE};
    for (std::string_view prefix : QUOTING) {
        if (message.starts_with(prefix)) {
            std::string_view kept = prefix.substr(0, prefix.find_last_not_of(": ") + 1);
            return std::string(kept);
        }
    }
    static const std::array<std::string_view, 38> FIXED = {
        YAML::ErrorMsg::YAML_DIRECTIVE_ARGS,
        YAML::ErrorMsg::YAML_MAJOR_VERSION,
        YAML::ErrorMsg::REPEATED_YAML_DIRECTIVE,
        YAML::ErrorMsg::TAG_DIRECTIVE_ARGS,
        YAML::ErrorMsg::REPEATED_TAG_DIRECTIVE,
        YAML::ErrorMsg::CHAR_IN_TAG_HANDLE,
        YAML::ErrorMsg::TAG_WITH_NO_SUFFIX,
        YAML::ErrorMsg::END_OF_VERBATIM_TAG,
        YAML::ErrorMsg::END_OF_MAP,
        YAML::ErrorMsg::END_OF_MAP_FLOW,
        YAML::ErrorMsg::END_OF_SEQ,
        YAML::ErrorMsg::END_OF_SEQ_FLOW,
        YAML::ErrorMsg::MULTIPLE_TAGS,
        YAML::ErrorMsg::MULTIPLE_ANCHORS,
        YAML::ErrorMsg::MULTIPLE_ALIASES,
        YAML::ErrorMsg::ALIAS_CONTENT,
        YAML::ErrorMsg::INVALID_HEX,
        YAML::ErrorMsg::UNKNOWN_TOKEN,
        YAML::ErrorMsg::DOC_IN_SCALAR,
        YAML::ErrorMsg::EOF_IN_SCALAR,
        YAML::ErrorMsg::CHAR_IN_SCALAR,
        YAML::ErrorMsg::TAB_IN_INDENTATION,
        YAML::ErrorMsg::FLOW_END,
        YAML::ErrorMsg::BLOCK_ENTRY,
        YAML::ErrorMsg::MAP_KEY,
        YAML::ErrorMsg::MAP_VALUE,
        YAML::ErrorMsg::ALIAS_NOT_FOUND,
        YAML::ErrorMsg::ANCHOR_NOT_FOUND,
        YAML::ErrorMsg::CHAR_IN_ALIAS,
        YAML::ErrorMsg::CHAR_IN_ANCHOR,
        YAML::ErrorMsg::ZERO_INDENT_IN_BLOCK,
        YAML::ErrorMsg::CHAR_IN_BLOCK,
        YAML::ErrorMsg::AMBIGUOUS_ANCHOR,
        YAML::ErrorMsg::UNKNOWN_ANCHOR,
        YAML::ErrorMsg::UNMATCHED_GROUP_TAG,
        YAML::ErrorMsg::UNEXPECTED_END_SEQ,
        YAML::ErrorMsg::UNEXPECTED_END_MAP,
        YAML::ErrorMsg::SINGLE_QUOTED_CHAR,
    };
    if (std::find(FIXED.begin(), FIXED.end(), message) != FIXED.end()) return message;
    return "the text is not valid YAML";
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

std::string describe_key(std::string_view key, Position position) {
    if (position.line <= 0) return std::string(key);
    if (key.empty()) return place_text(position);
    return std::string(key) + " (" + place_text(position) + ")";
}

std::string describe(const WebConfigError& error) {
    std::string where = describe_key(error.key, error.position);
    return where.empty() ? error.reason : where + ": " + error.reason;
}

bool requires_client_certificate(ClientAuth mode) {
    return mode == ClientAuth::require_any_client_cert ||
           mode == ClientAuth::require_and_verify_client_cert;
}

bool verifies_client_certificate(ClientAuth mode) {
    return mode == ClientAuth::verify_client_cert_if_given ||
           mode == ClientAuth::require_and_verify_client_cert;
}

std::string_view client_auth_name(ClientAuth mode) {
    // The first name in the table; the old name comes after.
    for (const auto& [text, value] : CLIENT_AUTH_TYPES) {
        if (!text.empty() && value == mode) return text;
    }
    return "";
}

std::string TlsServerConfig::describe(std::string_view name) const {
    auto found = positions.find(name);
    return describe_key(TLS + "." + std::string(name),
                        found == positions.end() ? Position{} : found->second);
}

bool TlsServerConfig::verifies_against_system_store() const {
    return verifies_client_certificate(client_auth_type) && client_ca_file.empty() &&
           client_ca.empty();
}

std::vector<std::string> WebConfig::named_files() const {
    std::vector<std::string> files;
    if (!tls_server_config) return files;
    for (const std::string* file : {&tls_server_config->cert_file, &tls_server_config->key_file,
                                    &tls_server_config->client_ca_file}) {
        if (!file->empty()) files.push_back(*file);
    }
    return files;
}

util::Result<WebConfig, WebConfigError> parse_web_config(std::string_view text,
                                                         const std::string& directory) {
    try {
        YAML::Node root = YAML::Load(std::string(text));
        return read_config(root, fs::path(directory));
    } catch (const Refusal& refusal) {
        return refusal.error;
    } catch (const YAML::Exception& e) {
        return WebConfigError{"", "YAML syntax error: " + yaml_reason(e.msg), position_of(e.mark)};
    }
}

util::Result<WebConfig, WebConfigError> load_web_config(const std::string& path) {
    auto text = read_text(path);
    if (!text) return WebConfigError{"", "cannot read " + path + ": " + text.error().reason, {}};
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return WebConfigError{"", "cannot resolve " + path + ": " + ec.message(), {}};
    return parse_web_config(*text, absolute.parent_path().string());
}

}  // namespace plumo::config
