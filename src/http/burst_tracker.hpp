#pragma once

#include <algorithm>
#include <cstddef>

namespace plumo::http {

// Tells when a burst of connections is over: the open connections have fallen to a quarter
// of the most there were since the last burst ended, and by at least MIN_BURST. A scraper
// that keeps its connection open, or a trickle of short connections, is no burst; thousands
// of clients arriving together and leaving are, even while a scraper stays.
class BurstTracker {
  public:
    static constexpr size_t MIN_BURST = 64;

    void opened() { peak_ = std::max(peak_, ++open_); }

    // True when the burst is over with this connection gone (and for every close after that
    // until restart()).
    bool closed() {
        --open_;
        return peak_ - open_ >= MIN_BURST && open_ <= peak_ / 4;
    }

    // The burst was dealt with: the next one is counted from the connections open now.
    void restart() { peak_ = open_; }

    size_t open() const { return open_; }

  private:
    size_t open_ = 0;
    size_t peak_ = 0;
};

}  // namespace plumo::http
