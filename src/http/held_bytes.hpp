#pragma once

#include <atomic>
#include <cstddef>

namespace plumo::http {

// The bytes of answers that connections hold until their clients take them, counted for the
// whole process: an answer that would take the count past its bound is not given (see
// MAX_HELD_IN_TOTAL), so clients that do not read cannot pile up memory.
class HeldBytes {
  public:
    explicit HeldBytes(size_t bound) : bound_(bound) {}

    // True when `n` more bytes fit, and then they are counted until release(n).
    bool reserve(size_t n) {
        size_t held = held_.load(std::memory_order_relaxed);
        do {
            if (n > bound_ - held) return false;
        } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        return true;
    }
    void release(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    size_t held() const { return held_.load(std::memory_order_relaxed); }

    // The process's count, bounded by MAX_HELD_IN_TOTAL.
    static HeldBytes& total();

  private:
    const size_t bound_;
    std::atomic<size_t> held_{0};
};

}  // namespace plumo::http
