#include "metrics/gzip_member.hpp"

#include <zlib.h>

#include <new>

#include "panic.hpp"

namespace plumo::metrics {
namespace {

// Exposition text is so repetitive that the fast levels already take it to under a tenth: on
// a page of 20,000 series level 2 gave 7.1% in 7 ms, level 1 7.7% in 7.5 ms, level 6 6.5% in
// 26 ms. Compressing happens once per pass at most, but on every pass that a gzip scrape follows.
constexpr int LEVEL = 2;

// The deflate stream of one segment; ended whatever happens.
class Deflater {
  public:
    Deflater() {
        // Negative window bits: raw deflate, without the zlib wrapper; the member has its own.
        int rv = deflateInit2(&z_, LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (rv == Z_MEM_ERROR) throw std::bad_alloc();
        ensure(rv == Z_OK, "deflateInit2 failed");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `input` and appends what comes out to `out`; with Z_SYNC_FLUSH, also
    // everything still held back, ending on a byte boundary.
    void run(std::string_view input, int flush, util::ChunkedText& out) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z_.avail_in = static_cast<uInt>(input.size());
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
            z_.avail_out = static_cast<uInt>(buffer_.size());
            int rv = deflate(&z_, flush);
            ensure(rv == Z_OK || rv == Z_BUF_ERROR, "deflate failed");
            out.append(std::string_view(buffer_.data(), buffer_.size() - z_.avail_out));
            // Done once deflate left room in the buffer: it had nothing more to give.
            if (z_.avail_out != 0 && z_.avail_in == 0) return;
        }
    }

  private:
    z_stream z_{};
    std::array<char, 16384> buffer_;
};

}  // namespace

DeflatedSegment deflate_segment(std::span<const std::string_view> text) {
    DeflatedSegment segment;
    segment.crc = static_cast<uint32_t>(crc32(0, Z_NULL, 0));
    Deflater deflater;
    for (std::string_view piece : text) {
        // Pieces are chunks of a page, far below deflate's 4 GiB input count.
        ensure(piece.size() <= UINT32_MAX, "segment piece too large");
        deflater.run(piece, Z_NO_FLUSH, segment.bytes);
        segment.crc =
            static_cast<uint32_t>(crc32(segment.crc, reinterpret_cast<const Bytef*>(piece.data()),
                                        static_cast<uInt>(piece.size())));
        segment.length += piece.size();
    }
    deflater.run({}, Z_SYNC_FLUSH, segment.bytes);
    return segment;
}

std::string_view gzip_header() {
    // ID1 ID2, CM deflate, no flags, MTIME 0, XFL 0, OS Unix.
    static constexpr char HEADER[] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\x03'};
    return {HEADER, sizeof HEADER};
}

std::array<char, 10> gzip_trailer(uint32_t crc, uint64_t length) {
    // A final block of fixed codes holding only the end-of-block code: 1, 01, 0000000.
    std::array<char, 10> trailer{'\x03', '\x00'};
    auto size = static_cast<uint32_t>(length);
    for (int i = 0; i < 4; ++i) {
        trailer[2 + i] = static_cast<char>(crc >> (8 * i));
        trailer[6 + i] = static_cast<char>(size >> (8 * i));
    }
    return trailer;
}

uint32_t combine_crc32(uint32_t first, uint32_t second, uint64_t second_length) {
    return static_cast<uint32_t>(
        ::crc32_combine(first, second, static_cast<z_off_t>(second_length)));
}

}  // namespace plumo::metrics
