#include "scrape_monitor.hpp"

#include <cstring>

#include "http_client.hpp"
#include "raw_connection.hpp"

namespace plumo::testing {

using Clock = std::chrono::steady_clock;

std::string scrape_http1(uint16_t port, std::chrono::milliseconds limit) {
    Connection connection(port);
    if (!connection.connected()) {
        return std::string("failed: no connection: ") + std::strerror(connection.error());
    }
    connection.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string reply = connection.read_until_closed(limit);
    size_t head_end = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.1 200 ") || head_end == std::string::npos) {
        return "failed: " + reply.substr(0, 80);
    }
    std::string head = reply.substr(0, head_end);
    std::string body = reply.substr(head_end + 4);
    size_t length_at = head.find("Content-Length: ");
    if (length_at == std::string::npos || std::stoul(head.substr(length_at + 16)) != body.size()) {
        return "failed: incomplete body of " + std::to_string(body.size()) + " bytes";
    }
    return body;
}

ScrapeMonitor::ScrapeMonitor(uint16_t port, std::chrono::milliseconds period,
                             std::chrono::milliseconds limit)
    : port_(port),
      period_(period),
      limit_(limit),
      started_(Clock::now()),
      thread_([this](std::stop_token s) { run(s); }) {}

ScrapeMonitor::~ScrapeMonitor() {
    stop();
}

void ScrapeMonitor::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void ScrapeMonitor::run(std::stop_token stop) {
    for (bool http2 = false; !stop.stop_requested(); http2 = !http2) {
        auto next = Clock::now() + period_;
        scrape(http2);
        while (!stop.stop_requested() && Clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void ScrapeMonitor::scrape(bool http2) {
    auto start = Clock::now();
    std::string failure;
    if (http2) {
        std::string seconds = std::to_string(limit_.count() / 1000.0);
        Reply reply = fetch(port_, "/metrics", Proto::h2c, "GET", {"--max-time", seconds});
        if (reply.curl_status != 0 || reply.status != 200) {
            failure = "h2c: curl " + std::to_string(reply.curl_status) + ", status " +
                      std::to_string(reply.status);
        }
    } else {
        std::string body = scrape_http1(port_, limit_);
        if (body.starts_with("failed: ")) failure = "HTTP/1.1: " + body;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::lock_guard lock(mutex_);
    slowest_ = std::max(slowest_, took);
    if (failure.empty() && took <= limit_) {
        ++succeeded_;
        return;
    }
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(start - started_);
    failures_.push_back(
        "at " + std::to_string(at.count()) + " ms, " +
        (failure.empty() ? "too slow: " + std::to_string(took.count()) + " ms" : failure));
}

size_t ScrapeMonitor::succeeded() const {
    std::lock_guard lock(mutex_);
    return succeeded_;
}

std::vector<std::string> ScrapeMonitor::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

std::chrono::milliseconds ScrapeMonitor::slowest() const {
    std::lock_guard lock(mutex_);
    return slowest_;
}

}  // namespace plumo::testing
