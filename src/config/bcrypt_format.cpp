#include "config/bcrypt_format.hpp"

#include <algorithm>

namespace plumo::config {
namespace {

bool is_bcrypt_alphabet(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

bool is_cost_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_bcrypt_hash(std::string_view hash) {
    if (hash.size() != 60 || hash.substr(0, 2) != "$2" || hash[3] != '$' || hash[6] != '$') {
        return false;
    }
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
    if (!is_cost_digit(hash[4]) || !is_cost_digit(hash[5])) return false;
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    std::string_view rest = hash.substr(7);
    return std::all_of(rest.begin(), rest.end(), is_bcrypt_alphabet);
}

std::optional<int> bcrypt_cost(std::string_view hash) {
    if (!is_bcrypt_hash(hash)) return std::nullopt;
    return (hash[4] - '0') * 10 + (hash[5] - '0');
}

}  // namespace plumo::config
