#include "http/loop_spread.hpp"

namespace plumo::http {

struct LoopSpread::Hold {
    Hold(std::shared_ptr<LoopSpread> spread, size_t index, std::shared_ptr<const void> also)
        : spread(std::move(spread)), index(index), also(std::move(also)) {
        this->spread->open_[index].fetch_add(1, std::memory_order_relaxed);
    }
    ~Hold() { spread->open_[index].fetch_sub(1, std::memory_order_relaxed); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    std::shared_ptr<LoopSpread> spread;
    size_t index;
    std::shared_ptr<const void> also;
};

LoopSpread::LoopSpread(std::span<boost::asio::io_context* const> loops)
    : loops_(loops.begin(), loops.end()),
      open_(std::make_unique<std::atomic<size_t>[]>(loops.size())) {}

size_t LoopSpread::choose() {
    size_t best = next_;
    for (size_t step = 1; step < loops_.size(); ++step) {
        size_t candidate = (next_ + step) % loops_.size();
        if (open(candidate) < open(best)) best = candidate;
    }
    next_ = (best + 1) % loops_.size();
    return best;
}

std::shared_ptr<const void> LoopSpread::hold(size_t index, std::shared_ptr<const void> also) {
    return std::make_shared<const Hold>(shared_from_this(), index, std::move(also));
}

}  // namespace plumo::http
