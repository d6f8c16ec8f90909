#include "metrics/exposition.hpp"

#include <algorithm>
#include <tuple>

#include "metrics/encoder.hpp"
#include "metrics/gzip_member.hpp"
#include "metrics/process_metrics.hpp"

namespace plumo::metrics {

// One registry's text at one generation, and the compressed segments made from it.
class EncodedPart {
  public:
    explicit EncodedPart(uint64_t generation) : generation(generation) {}

    // Bytes [begin, end) as one deflated segment, compressed at the first call for them.
    const DeflatedSegment& deflated(size_t begin, size_t end) {
        std::lock_guard lock(mutex_);
        for (const auto& [range, segment] : segments_) {
            if (range == std::pair(begin, end)) return *segment;
        }
        std::vector<std::string_view> views;
        text.views(begin, end, views);
        segments_.emplace_back(std::pair(begin, end),
                               std::make_unique<DeflatedSegment>(deflate_segment(views)));
        return *segments_.back().second;
    }

    const uint64_t generation;
    util::ChunkedText text;
    std::vector<FamilyStart> starts;

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::pair<size_t, size_t>, std::unique_ptr<DeflatedSegment>>> segments_;
};

namespace {

// The ranges of the parts' texts in family-name order, neighbours of one part merged: the
// families of each part are sorted already, so this only interleaves the parts.
std::vector<Page::Range> join(const std::vector<std::shared_ptr<EncodedPart>>& parts) {
    struct Family {
        std::string_view name;
        size_t part;
        size_t begin;
        size_t end;
    };
    std::vector<Family> families;
    for (size_t p = 0; p < parts.size(); ++p) {
        const auto& starts = parts[p]->starts;
        for (size_t k = 0; k < starts.size(); ++k) {
            size_t end = k + 1 < starts.size() ? starts[k + 1].offset : parts[p]->text.size();
            families.push_back({starts[k].name, p, starts[k].offset, end});
        }
    }
    std::stable_sort(families.begin(), families.end(),
                     [](const Family& a, const Family& b) { return a.name < b.name; });
    std::vector<Page::Range> ranges;
    size_t last_part = parts.size();
    for (const Family& family : families) {
        if (family.part == last_part && ranges.back().end == family.begin) {
            ranges.back().end = family.end;
        } else {
            ranges.push_back({parts[family.part], family.begin, family.end});
        }
        last_part = family.part;
    }
    return ranges;
}

}  // namespace

Page::Page(std::vector<Range> ranges) : ranges_(std::move(ranges)) {
    for (const Range& range : ranges_) range.part->text.views(range.begin, range.end, plain_);
}

std::span<const std::string_view> Page::gzip() const {
    std::call_once(gzip_once_, [this] {
        std::vector<std::string_view> views{gzip_header()};
        uint32_t crc = 0;  // of no text
        uint64_t length = 0;
        for (const Range& range : ranges_) {
            const DeflatedSegment& segment = range.part->deflated(range.begin, range.end);
            segment.bytes.views(0, segment.bytes.size(), views);
            crc = combine_crc32(crc, segment.crc, segment.length);
            length += segment.length;
        }
        trailer_ = gzip_trailer(crc, length);
        views.emplace_back(trailer_.data(), trailer_.size());
        gzip_ = std::move(views);
    });
    return gzip_;
}

Exposition::Exposition(std::vector<const Registry*> registries)
    : registries_(std::move(registries)), parts_(registries_.size()) {}

util::Result<std::shared_ptr<const Page>, std::string> Exposition::page() {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < registries_.size(); ++i) {
        // Read before encoding: a write during the encoding moves it past what is recorded.
        uint64_t generation = registries_[i]->generation();
        if (parts_[i] && parts_[i]->generation == generation) continue;
        // Let go of the stale encoding first, so that its chunks can serve the new one once no
        // response holds them any more.
        page_.reset();
        parts_[i].reset();
        auto part = std::make_shared<EncodedPart>(generation);
        if (auto error = encode(*registries_[i], part->text, part->starts)) return *error;
        parts_[i] = std::move(part);
    }
    if (!page_) page_ = std::make_shared<const Page>(join(parts_));
    return page_;
}

Exposition& exposition() {
    static Exposition instance({&registry(), &process_registry()});
    return instance;
}

}  // namespace plumo::metrics
