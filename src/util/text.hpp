#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace plumo::util {

// Splits at every `sep`; empty pieces are kept ("a,,b" gives three pieces).
std::vector<std::string_view> split(std::string_view text, char sep);

// Lines at each "\n"; the text after the last "\n" is a line only if it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

// Fields separated by runs of Unicode White_Space ("\r" and tab included); leading and
// trailing white space yield no field. `text` must be valid UTF-8.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Removes Unicode White_Space from both ends. `text` must be valid UTF-8.
std::string_view trim_whitespace(std::string_view text);

// `text` with its control characters (C0 and DEL) escaped as quote() writes them (\n, \r, \t,
// \u{1b}), each byte of an invalid UTF-8 sequence as \x{ff}, and every other byte kept, so
// that outside text cannot break or forge a log line, nor make it invalid UTF-8.
std::string escape_controls(std::string_view text);

// Double-quoted, with backslash, double quote, control characters (newline as \n) and bytes
// that are not UTF-8 escaped, for rendering outside text inside messages.
std::string quote(std::string_view text);

// True when `a` and `b` are equal once ASCII letters are folded to one case; other bytes must
// be equal as they are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` with its ASCII letters in lower case and every other byte as it is.
std::string ascii_lowercase(std::string_view text);

// One POSIX shell word that the shell passes on as exactly `text`.
std::string shell_quote(std::string_view text);

// A time-out for a message: "30 s" when it is whole seconds, otherwise "1500 ms".
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace plumo::util
