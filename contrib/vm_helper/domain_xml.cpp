#include "domain_xml.hpp"

#include <charconv>
#include <optional>

namespace vm_helper {
namespace {

// Just enough of XML for libvirt's documents: elements with attributes, comments, processing
// instructions, CDATA and a DOCTYPE are read; text is skipped; attribute values are decoded.
class Scanner {
  public:
    explicit Scanner(std::string_view xml) : s_(xml) {}

    struct Tag {
        enum Kind { start, end, empty } kind;
        std::string_view name;
        std::vector<std::pair<std::string_view, std::string>> attributes;
    };

    // The next tag; nothing at the end of the document; an error for a malformed one.
    Result<std::optional<Tag>> next() {
        for (;;) {
            const size_t lt = s_.find('<', at_);
            if (lt == std::string_view::npos) return std::optional<Tag>();
            at_ = lt;
            if (skip("<!--", "-->") || skip("<![CDATA[", "]]>") || skip("<?", "?>")) {
                if (failed_) return bad("an unterminated comment, CDATA section or instruction");
                continue;
            }
            if (s_.substr(at_).starts_with("<!")) {
                if (!skip("<!", ">") || failed_) return bad("an unterminated declaration");
                continue;
            }
            return tag();
        }
    }

    size_t offset() const { return at_; }

  private:
    // Skips a construct from `open` to `close` when one starts here; failed_ when it never ends.
    bool skip(std::string_view open, std::string_view close) {
        if (!s_.substr(at_).starts_with(open)) return false;
        const size_t end = s_.find(close, at_ + open.size());
        if (end == std::string_view::npos) {
            failed_ = true;
            return true;
        }
        at_ = end + close.size();
        return true;
    }

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool name_char(char c) {
        return !space(c) && c != '/' && c != '>' && c != '=' && c != '<' && c != '"' && c != '\'';
    }

    void skip_space() {
        while (at_ < s_.size() && space(s_[at_])) ++at_;
    }

    std::string_view name() {
        const size_t from = at_;
        while (at_ < s_.size() && name_char(s_[at_])) ++at_;
        return s_.substr(from, at_ - from);
    }

    Result<std::optional<Tag>> bad(std::string what) {
        return Failure{what + " at byte " + std::to_string(at_)};
    }

    Result<std::optional<Tag>> tag() {
        Tag t{Tag::start, {}, {}};
        ++at_;  // '<'
        if (at_ < s_.size() && s_[at_] == '/') {
            t.kind = Tag::end;
            ++at_;
        }
        t.name = name();
        if (t.name.empty()) return bad("a tag without a name");
        for (;;) {
            skip_space();
            if (at_ >= s_.size()) return bad("an unterminated tag");
            if (s_[at_] == '>') {
                ++at_;
                return std::optional<Tag>(std::move(t));
            }
            if (s_.substr(at_).starts_with("/>") && t.kind == Tag::start) {
                at_ += 2;
                t.kind = Tag::empty;
                return std::optional<Tag>(std::move(t));
            }
            if (t.kind == Tag::end) return bad("an attribute in an end tag");
            std::string_view key = name();
            if (key.empty()) return bad("a malformed attribute");
            skip_space();
            if (at_ >= s_.size() || s_[at_] != '=') return bad("an attribute without a value");
            ++at_;
            skip_space();
            if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\'')) {
                return bad("an unquoted attribute value");
            }
            const char quote = s_[at_++];
            const size_t end = s_.find(quote, at_);
            if (end == std::string_view::npos) return bad("an unterminated attribute value");
            std::optional<std::string> value = decode(s_.substr(at_, end - at_));
            if (!value) return bad("an unknown entity in an attribute value");
            at_ = end + 1;
            t.attributes.emplace_back(key, std::move(*value));
        }
    }

    // The five predefined entities and character references; nothing for any other.
    static std::optional<std::string> decode(std::string_view raw) {
        std::string out;
        out.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const size_t semi = raw.find(';', i);
            if (semi == std::string_view::npos) return std::nullopt;
            const std::string_view entity = raw.substr(i + 1, semi - i - 1);
            if (entity == "lt") {
                out += '<';
            } else if (entity == "gt") {
                out += '>';
            } else if (entity == "amp") {
                out += '&';
            } else if (entity == "apos") {
                out += '\'';
            } else if (entity == "quot") {
                out += '"';
            } else if (!append_character(entity, out)) {
                return std::nullopt;
            }
            i = semi;
        }
        return out;
    }

    // "#NNN" or "#xHH", appended as UTF-8.
    static bool append_character(std::string_view entity, std::string& out) {
        if (!entity.starts_with('#')) return false;
        entity.remove_prefix(1);
        int base = 10;
        if (entity.starts_with('x')) {
            base = 16;
            entity.remove_prefix(1);
        }
        unsigned long cp = 0;
        auto [end, ec] = std::from_chars(entity.data(), entity.data() + entity.size(), cp, base);
        if (ec != std::errc{} || end != entity.data() + entity.size() || entity.empty() ||
            cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return true;
    }

    std::string_view s_;
    size_t at_ = 0;
    bool failed_ = false;
};

const std::string* attribute(const Scanner::Tag& tag, std::string_view key) {
    for (const auto& [k, v] : tag.attributes) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Where the domain's interfaces are, below the document's root.
bool interfaces_path(const std::vector<std::string_view>& path) {
    const size_t n = path.size();
    if (n == 3) return path[0] == "domain" && path[1] == "devices" && path[2] == "interface";
    if (n == 4) {
        return path[0] == "domstatus" && path[1] == "domain" && path[2] == "devices" &&
               path[3] == "interface";
    }
    return false;
}

}  // namespace

Result<Definition> domain_definition(std::string_view xml) {
    Scanner scanner(xml);
    std::vector<std::string_view> path;
    Definition found;
    bool root_seen = false;
    for (;;) {
        auto next = scanner.next();
        if (!next.ok()) return Failure{"malformed XML: " + next.error().why};
        if (!next.value()) break;
        Scanner::Tag& tag = *next.value();
        if (tag.kind == Scanner::Tag::end) {
            if (path.empty() || path.back() != tag.name) {
                return Failure{"malformed XML: </" + std::string(tag.name) +
                               "> does not close the open element, before byte " +
                               std::to_string(scanner.offset())};
            }
            path.pop_back();
            continue;
        }
        if (path.empty()) {
            if (root_seen) return Failure{"malformed XML: a second root element"};
            root_seen = true;
            if (tag.name != "domain" && tag.name != "domstatus") {
                return Failure{"not a domain's XML: its root is <" + std::string(tag.name) + ">"};
            }
            const std::string* id = attribute(tag, "id");
            found.running = tag.name == "domstatus" || (id && *id != "-1");
        }
        const bool in_interface = interfaces_path(path);
        path.push_back(tag.name);
        if (interfaces_path(path)) {
            found.interfaces.emplace_back();
        } else if (in_interface && tag.name == "mac") {
            if (const std::string* a = attribute(tag, "address")) found.interfaces.back().mac = *a;
        } else if (in_interface && tag.name == "target") {
            if (const std::string* a = attribute(tag, "dev")) {
                found.interfaces.back().device = *a;
            }
        }
        if (tag.kind == Scanner::Tag::empty) path.pop_back();
    }
    if (!root_seen) return Failure{"not a domain's XML: no element in it"};
    if (!path.empty()) {
        return Failure{"malformed XML: <" + std::string(path.back()) + "> is never closed"};
    }
    return found;
}

}  // namespace vm_helper
