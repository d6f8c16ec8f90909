#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plumo::util {

// Text of any length kept in chunks of at most CHUNK_BYTES, each an allocation of its own. The
// allocator maps a block of 128 KiB or more for that block alone (tune_allocator) and unmaps it
// when it is freed, so a text of megabytes in one piece costs fresh page faults every time it
// is made again; chunks below that size come from the heap's free memory and go back to it.
class ChunkedText {
  public:
    static constexpr size_t CHUNK_BYTES = 64 * 1024 - 64;

    ChunkedText() = default;
    ChunkedText(ChunkedText&&) = default;
    ChunkedText& operator=(ChunkedText&&) = default;
    ChunkedText(const ChunkedText&) = delete;
    ChunkedText& operator=(const ChunkedText&) = delete;

    void append(std::string_view text) {
        if (!chunks_.empty() && text.size() <= CHUNK_BYTES - chunks_.back().size) {
            Chunk& last = chunks_.back();
            std::memcpy(last.bytes.get() + last.size, text.data(), text.size());
            last.size += text.size();
            size_ += text.size();
            return;
        }
        append_across(text);
    }
    void append(char c) { append(std::string_view(&c, 1)); }
    ChunkedText& operator+=(std::string_view text) {
        append(text);
        return *this;
    }
    ChunkedText& operator+=(char c) {
        append(c);
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Bytes [begin, end) as views of the chunks, in order, appended to `out`. The views stay
    // valid while the text lives and is not appended to.
    void views(size_t begin, size_t end, std::vector<std::string_view>& out) const;

    // Every chunk in order.
    std::vector<std::string_view> views() const;

    // The whole text in one string.
    std::string str() const;

  private:
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
    };

    void append_across(std::string_view text);

    std::vector<Chunk> chunks_;
    size_t size_ = 0;
};

}  // namespace plumo::util
