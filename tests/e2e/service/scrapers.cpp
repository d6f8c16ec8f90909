#include "scrapers.hpp"

#include "world.hpp"

namespace plumo::e2e {

using plumo::testing::Proto;
using plumo::testing::Samples;

Scrapers::Scrapers(const World& world) : world_(world), thread_([this] { run(); }) {}

Scrapers::~Scrapers() {
    stop();
}

Scrapers::Report Scrapers::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return report_;
}

void Scrapers::run() {
    const Proto protos[] = {Proto::https1, Proto::h2};
    for (unsigned round = 0; !stopping_; ++round) {
        Proto proto = protos[round % 2];
        bool admitted = round / 2 % 2 == 0;
        auto started = std::chrono::steady_clock::now();
        plumo::testing::Reply s = world_.scrape(proto, admitted ? "127.0.0.1" : "127.0.0.2");
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        report_.slowest = std::max(report_.slowest, took);
        const int expected = admitted ? 200 : 403;
        if (s.curl_status != 0 || s.status != expected) {
            report_.problems.push_back(std::string(admitted ? "admitted" : "refused") +
                                       " client got status " + std::to_string(s.status) +
                                       " (curl " + std::to_string(s.curl_status) + ")");
        } else if (admitted) {
            ++report_.admitted;
            check(plumo::testing::parse_samples(s.body));
        } else {
            ++report_.refused;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}

void Scrapers::check(const Samples& samples) {
    for (const auto& [key, before] : seen_) {
        auto now = samples.find(key);
        if (now == samples.end()) {
            report_.problems.push_back("series disappeared: " + key);
        } else if (key.find("_failed_total{") != std::string::npos && now->second < before) {
            report_.problems.push_back("counter went down: " + key);
        }
    }
    for (const auto& [key, v] : samples) {
        if (key.rfind("plumo_", 0) == 0) seen_[key] = v;
    }
}

}  // namespace plumo::e2e
