#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "samples.hpp"
#include "world.hpp"

namespace plumo::e2e {

// Two clients scraping the world's "/metrics" over both protocols for as long as the object
// lives: one on
// the allow-list (127.0.0.1), one not (127.0.0.2). They note every answer that is not the
// expected one, a failure counter that ever goes down and a series that disappears.
class Scrapers {
  public:
    struct Report {
        int admitted = 0;
        int refused = 0;
        std::chrono::milliseconds slowest{0};
        std::vector<std::string> problems;
    };

    explicit Scrapers(const World& world);
    ~Scrapers();
    Scrapers(const Scrapers&) = delete;
    Scrapers& operator=(const Scrapers&) = delete;

    Report stop();

  private:
    void run();
    void check(const plumo::testing::Samples& samples);

    const World& world_;
    std::atomic<bool> stopping_{false};
    plumo::testing::Samples seen_;
    Report report_;
    std::thread thread_;
};

}  // namespace plumo::e2e
