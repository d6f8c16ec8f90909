#include "util/text.hpp"

#include <cstdio>

#include "util/utf8.hpp"

namespace plumo::util {
namespace {

// Decodes the code point at `i` of valid UTF-8 and advances `i`.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        i += 1;
        return c;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    i += static_cast<size_t>(len);
    return cp;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// \u{1b} for a control character, \x{ff} for a byte that is not UTF-8.
void append_braced_hex(std::string& out, char kind, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%c{%x}", kind, c);
    out += buf;
}

// Appends `ch`, or its escape when it is a control character (C0 or DEL): \n, \r, \t, and
// \u{1b} for the others.
void append_escaped_control(std::string& out, char ch) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            if (c < 0x20 || c == 0x7F) {
                append_braced_hex(out, 'u', c);
            } else {
                out += ch;
            }
    }
}

// Appends `text` with its control characters escaped (and, for quote(), double quotes and
// backslashes), and every byte of an invalid UTF-8 sequence as \x{ff}: what comes out is
// always valid UTF-8, whatever came in.
void append_escaped(std::string& out, std::string_view text, bool escape_quotes) {
    while (!text.empty()) {
        std::optional<Utf8Error> bad = find_utf8_error(text);
        for (char c : text.substr(0, bad ? bad->valid_up_to : text.size())) {
            if (escape_quotes && (c == '"' || c == '\\')) {
                out += '\\';
                out += c;
            } else {
                append_escaped_control(out, c);
            }
        }
        if (!bad) return;
        size_t invalid = bad->error_len.value_or(text.size() - bad->valid_up_to);
        for (char c : text.substr(bad->valid_up_to, invalid)) {
            append_braced_hex(out, 'x', static_cast<unsigned char>(c));
        }
        text.remove_prefix(bad->valid_up_to + invalid);
    }
}

}  // namespace

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == text.npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines = split(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    size_t field_start = text.npos;
    while (i < text.size()) {
        size_t at = i;
        if (is_white_space(next_code_point(text, i))) {
            if (field_start != text.npos) {
                fields.push_back(text.substr(field_start, at - field_start));
                field_start = text.npos;
            }
        } else if (field_start == text.npos) {
            field_start = at;
        }
    }
    if (field_start != text.npos) fields.push_back(text.substr(field_start));
    return fields;
}

std::string_view trim_whitespace(std::string_view text) {
    size_t i = 0;
    size_t first = text.npos;
    size_t end = 0;
    while (i < text.size()) {
        size_t at = i;
        if (!is_white_space(next_code_point(text, i))) {
            if (first == text.npos) first = at;
            end = i;
        }
    }
    if (first == text.npos) return text.substr(0, 0);
    return text.substr(first, end - first);
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string ascii_lowercase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = ascii_lower(c);
    return lowered;
}

std::string duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace plumo::util
