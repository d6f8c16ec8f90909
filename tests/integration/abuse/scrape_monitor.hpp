#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plumo::testing {

// An allowed client that scrapes "/metrics" every `period`, alternating HTTP/1.1 and h2c,
// while the service is under attack. Each scrape must bring a complete 200 answer within
// `limit`.
class ScrapeMonitor {
  public:
    ScrapeMonitor(uint16_t port, std::chrono::milliseconds period, std::chrono::milliseconds limit);
    ~ScrapeMonitor();  // stops

    void stop();
    size_t succeeded() const;
    std::vector<std::string> failures() const;  // one text per failed scrape
    std::chrono::milliseconds slowest() const;

  private:
    void run(std::stop_token stop);
    void scrape(bool http2);

    uint16_t port_;
    std::chrono::milliseconds period_;
    std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point started_;
    mutable std::mutex mutex_;
    size_t succeeded_ = 0;
    std::vector<std::string> failures_;
    std::chrono::milliseconds slowest_{0};
    std::jthread thread_;
};

// One HTTP/1.1 GET /metrics on a fresh connection; the body when a complete 200 answer came
// within `limit`, else a description of what went wrong prefixed by "failed: ".
std::string scrape_http1(uint16_t port, std::chrono::milliseconds limit);

}  // namespace plumo::testing
