#include "util/chunked_text.hpp"

#include <algorithm>

namespace plumo::util {

void ChunkedText::append_across(std::string_view text) {
    while (!text.empty()) {
        if (chunks_.empty() || chunks_.back().size == CHUNK_BYTES) {
            chunks_.push_back({std::make_unique_for_overwrite<char[]>(CHUNK_BYTES), 0});
        }
        Chunk& last = chunks_.back();
        size_t n = std::min(text.size(), CHUNK_BYTES - last.size);
        std::memcpy(last.bytes.get() + last.size, text.data(), n);
        last.size += n;
        size_ += n;
        text.remove_prefix(n);
    }
}

void ChunkedText::views(size_t begin, size_t end, std::vector<std::string_view>& out) const {
    size_t at = 0;  // where the current chunk starts in the text
    for (const Chunk& chunk : chunks_) {
        if (at >= end) break;
        size_t from = std::max(begin, at);
        size_t to = std::min(end, at + chunk.size);
        if (from < to) out.emplace_back(chunk.bytes.get() + (from - at), to - from);
        at += chunk.size;
    }
}

std::vector<std::string_view> ChunkedText::views() const {
    std::vector<std::string_view> out;
    views(0, size_, out);
    return out;
}

std::string ChunkedText::str() const {
    std::string text;
    text.reserve(size_);
    for (const Chunk& chunk : chunks_) text.append(chunk.bytes.get(), chunk.size);
    return text;
}

}  // namespace plumo::util
