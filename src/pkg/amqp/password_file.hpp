#pragma once

#include <string>

#include "errors/result.hpp"

namespace plumo::pkg::amqp {

// Why a password file gave no password: a text that names the file but never quotes what it
// holds.
struct UnreadablePassword {
    std::string why;
};

// The password a password file holds: its content, one trailing newline removed (the one an
// editor or `echo` leaves).
errors::Result<std::string, UnreadablePassword> read_password_file(const std::string& path);

}  // namespace plumo::pkg::amqp
