#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.hpp"
#include "util/result.hpp"

namespace plumo::metrics {

class EncodedPart;

// A page ready to send: the text format of several registries joined in family-name order, as
// views of their encodings, which it keeps alive. Nothing in it changes once it is made, except
// that its gzip form is made by the first scrape that asks for it, once for all.
class Page {
  public:
    struct Range {
        std::shared_ptr<EncodedPart> part;
        size_t begin = 0;
        size_t end = 0;
    };

    explicit Page(std::vector<Range> ranges);
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // The text, byte for byte what encoding all the registries into one page gives.
    std::span<const std::string_view> plain() const { return plain_; }

    // The text as one gzip member. Each range is compressed once for all the pages that
    // share it: a part that has not changed since the last page is not compressed again.
    std::span<const std::string_view> gzip() const;

  private:
    std::vector<Range> ranges_;
    std::vector<std::string_view> plain_;
    mutable std::once_flag gzip_once_;
    mutable std::vector<std::string_view> gzip_;
    mutable std::array<char, 10> trailer_{};
};

// The exposition of registries that change at different rates (the traffic gauges and failure
// counters once per pass, the process metrics up to once a second): each is encoded again only
// once its generation has moved, and a scrape joins the latest encodings into a page. Scrapes of
// one generation share one encoding: the first encodes, the others wait for it.
class Exposition {
  public:
    explicit Exposition(std::vector<const Registry*> registries);
    Exposition(const Exposition&) = delete;
    Exposition& operator=(const Exposition&) = delete;

    // The page as the registries stand now, or the reason when a family cannot be encoded.
    // A failed encoding is not kept: the next scrape tries again.
    util::Result<std::shared_ptr<const Page>, std::string> page();

  private:
    std::mutex mutex_;
    std::vector<const Registry*> registries_;
    std::vector<std::shared_ptr<EncodedPart>> parts_;  // by registry; null until encoded
    std::shared_ptr<const Page> page_;
};

// The exposition of the process registry and the process metrics.
Exposition& exposition();

}  // namespace plumo::metrics
