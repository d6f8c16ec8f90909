#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plumo::fuzz {

// Runs the UTF-8 validator, the error description and the lossy decoder on `data`, checks
// that they agree with each other, and returns the text a caller would go on with: the
// bytes themselves when valid, else their lossy decoding (always valid UTF-8).
std::string checked_text(const uint8_t* data, size_t size);

}  // namespace plumo::fuzz
