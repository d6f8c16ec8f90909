#include <gtest/gtest.h>

#include "util/ip.hpp"
#include "util/number.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace plumo::util {
namespace {

using Fields = std::vector<std::string_view>;

TEST(Text, SplitLinesDropsOnlyAnEmptyTail) {
    EXPECT_EQ(split_lines(""), Fields{});
    EXPECT_EQ(split_lines("a\n"), Fields{"a"});
    EXPECT_EQ(split_lines("a\nb"), (Fields{"a", "b"}));
    EXPECT_EQ(split_lines("a\n\n"), (Fields{"a", ""}));
}

TEST(Text, SplitWhitespaceUsesUnicodeWhiteSpace) {
    EXPECT_EQ(split_whitespace("  vnet0 \t 02:00:4c:5e:00:07\r"),
              (Fields{"vnet0", "02:00:4c:5e:00:07"}));
    EXPECT_EQ(split_whitespace("a\xC2\xA0"
                               "b\xE3\x80\x80"
                               "c"),
              (Fields{"a", "b", "c"}));
    EXPECT_EQ(split_whitespace(" \t\r "), Fields{});
    EXPECT_EQ(split_whitespace("\xC3\xA9x"), Fields{"\xC3\xA9x"});
    EXPECT_EQ(trim_whitespace("\n 169.254.3.4 \r\n"), "169.254.3.4");
    EXPECT_EQ(trim_whitespace("\xE2\x80\x83"), "");
}

TEST(Text, QuoteAndShellQuote) {
    EXPECT_EQ(quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
    EXPECT_EQ(quote("\x1b[2J\r\t\x7f"), "\"\\u{1b}[2J\\r\\t\\u{7f}\"");
    EXPECT_EQ(shell_quote("i-1'; rm -rf /"), "'i-1'\\''; rm -rf /'");
    EXPECT_EQ(shell_quote(""), "''");
}

// Control characters as quote() writes them; quotes, backslashes and UTF-8 stay as they are.
TEST(Text, EscapeControlsKeepsEveryOtherByte) {
    EXPECT_EQ(escape_controls("i-2-VM"), "i-2-VM");
    EXPECT_EQ(escape_controls("a\x1b[31mb\r\n\t\x7f\x01\x1f "),
              "a\\u{1b}[31mb\\r\\n\\t\\u{7f}\\u{1}\\u{1f} ");
    EXPECT_EQ(escape_controls("'i-\"x\"\\' caf\xc3\xa9 \xc2\x9b"),
              "'i-\"x\"\\' caf\xc3\xa9 \xc2\x9b");
    EXPECT_EQ(escape_controls(std::string_view("a\0b", 3)), "a\\u{0}b");
}

// Bytes that are not UTF-8 are escaped one by one, each maximal invalid sequence where it
// stands, so that a log line stays valid UTF-8; the valid text around them is kept.
TEST(Text, BytesThatAreNotUtf8AreEscaped) {
    struct Case {
        std::string_view in;
        std::string_view escaped;
    };
    for (const Case& c :
         {Case{"caf\xE9", "caf\\x{e9}"}, Case{"\xFF\xFE\xC3\xA9", "\\x{ff}\\x{fe}\xC3\xA9"},
          Case{"\xC0\xAF/", "\\x{c0}\\x{af}/"}, Case{"\xED\xA0\x80", "\\x{ed}\\x{a0}\\x{80}"},
          Case{"\xE2\x82\n\xE2\x82\xAC", "\\x{e2}\\x{82}\\n\xE2\x82\xAC"},
          Case{"end\xF0\x9F\x98", "end\\x{f0}\\x{9f}\\x{98}"}}) {
        EXPECT_EQ(escape_controls(c.in), c.escaped);
        EXPECT_TRUE(is_valid_utf8(escape_controls(c.in))) << c.escaped;
        EXPECT_EQ(quote(c.in), "\"" + std::string(c.escaped) + "\"");
    }
    EXPECT_EQ(quote("\"\xFF\\"), "\"\\\"\\x{ff}\\\\\"");
}

TEST(EqualsIgnoringAsciiCase, FoldsAsciiLettersOnly) {
    EXPECT_TRUE(equals_ignoring_ascii_case("Basic", "bASIC"));
    EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
    EXPECT_FALSE(equals_ignoring_ascii_case("Basic", "Basic "));
    EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));
    EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));
    EXPECT_EQ(ascii_lowercase("Content-Type: X-Y \xc3\x89[@]"), "content-type: x-y \xc3\x89[@]");
}

TEST(Utf8, ValidationAndLossyDecoding) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    for (std::string_view bad :
         {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    EXPECT_EQ(decode_utf8_lossy("i-\xFFvm"), "i-\xEF\xBF\xBDvm");
    EXPECT_EQ(decode_utf8_lossy("r-\xE2\x82"), "r-\xEF\xBF\xBD");
    EXPECT_EQ(describe(*find_utf8_error("ab\xFF")),
              "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(Number, PositionalLayoutNeverUsesExponents) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"},
        {3.0, "3"},
        {12.5, "12.5"},
        {0.00125, "0.00125"},
        {1.5e-7, "0.00000015"},
        {1e16, "10000000000000000"},
        {123456789012345678901.0, "123456789012345680000"},
        {-1.0, "-1"},
        {18446744073709551615.0, "18446744073709552000"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_positional(value), text);
}

TEST(Ip, ParsesNumericFormsOnly) {
    EXPECT_EQ(parse_ip("::ffff:10.0.0.5")->family, IpAddr::Family::v6);
    EXPECT_NE(*parse_ip("::ffff:10.0.0.5"), *parse_ip("10.0.0.5"));
    for (std::string_view bad : std::vector<std::string_view>{
             "", "1.2.3", "1.2.3.4.5", "01.2.3.4", "0x1.2.3.4", "host", "fe80::1%eth0", "[::1]",
             " 1.2.3.4", std::string_view("1.2.3.4\0x", 9)}) {
        EXPECT_FALSE(parse_ip(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_socket_addr("[::1]:80")->text(), "[::1]:80");
    EXPECT_FALSE(parse_socket_addr("1.2.3.4:65536").has_value());
    EXPECT_FALSE(parse_socket_addr("1.2.3.4:").has_value());
}

}  // namespace
}  // namespace plumo::util
