#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/chunked_text.hpp"

namespace plumo::metrics {

// One gzip member whose deflate data is made of segments compressed at different times: the
// parts of a page that change at different rates are compressed when each changes, and a scrape
// joins them. Each segment is a deflate stream of its own (nothing in it refers back to an
// earlier segment) that ends on a byte boundary with a sync flush and holds no final block, so
// segments may follow one another in any order; the member is the header, the segments, and a
// trailer that ends the deflate data and carries the checksum and length of the whole text.
// One member rather than one per segment: not every client reads past the first member.
struct DeflatedSegment {
    util::ChunkedText bytes;
    uint32_t crc = 0;     // CRC-32 of the text it holds
    uint64_t length = 0;  // of the text it holds
};

// `text`, the views taken in order, as one segment.
DeflatedSegment deflate_segment(std::span<const std::string_view> text);

// The 10-byte member header: deflate, no file name, no time stamp.
std::string_view gzip_header();

// The member's last bytes after its segments: an empty final block, then the CRC-32 of the
// whole text and its length modulo 2^32, little-endian.
std::array<char, 10> gzip_trailer(uint32_t crc, uint64_t length);

// The CRC-32 of a text made of a first part with CRC `first` followed by a second part of
// `second_length` bytes with CRC `second`.
uint32_t combine_crc32(uint32_t first, uint32_t second, uint64_t second_length);

}  // namespace plumo::metrics
