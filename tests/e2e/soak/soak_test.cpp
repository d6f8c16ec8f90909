// The soak: the real service on the end-to-end host for SOAK_SECONDS (600 by default), with
// the broker restarted once and libvirtd killed and restarted once, spaced out, while clients
// scrape "/metrics" over both protocols and the queue is drained as it goes. Run it with
// `ctest -L soak` (it is not part of the default run).
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "host_fixture.hpp"
#include "process_watch.hpp"
#include "scrapers.hpp"

namespace plumo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t TICKER_SECONDS = 2;
constexpr long SAMPLE_EVERY_SECONDS = 10;
constexpr auto BROKER_DOWN_FOR = 15s;
constexpr auto LIBVIRTD_DOWN_FOR = 10s;
// Left out of the levels compared: the start before the baseline, and the recovery after the
// last fault.
constexpr long SETTLE_SECONDS = 20;
constexpr long THREAD_SLACK = 2;
constexpr long FD_SLACK = 4;
constexpr long RSS_SLACK_KIB = 4096;

// SOAK_SECONDS, 600 when unset; -1 when it is not a whole number from 120 to 86,400 (the
// faults need two minutes to run their course).
long soak_seconds() {
    const char* text = std::getenv("SOAK_SECONDS");
    if (text == nullptr || *text == '\0') return 600;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds < 120 || seconds > 86400) return -1;
    return seconds;
}

// Sleeps unless a stop is requested first; false when it was.
bool nap(std::stop_token stop, std::chrono::seconds length) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, length, [] { return false; });
    return !stop.stop_requested();
}

// The documents taken off the queue. The queue is read only while the broker is up: the
// fault sequence marks it down before it stops it.
class Documents {
  public:
    explicit Documents(const World& world) : world_(world) {}

    void drain() {
        std::lock_guard lock(mutex_);
        if (broker_up_) take();
    }

    // Documents still queued when the broker stops die with it (they are not persistent), so
    // they are taken first.
    void drain_and_mark_down() {
        std::lock_guard lock(mutex_);
        take();
        broker_up_ = false;
    }

    void mark_up() {
        std::lock_guard lock(mutex_);
        broker_up_ = true;
    }

    size_t good() const {
        std::lock_guard lock(mutex_);
        return good_;
    }

    size_t malformed() const {
        std::lock_guard lock(mutex_);
        return malformed_;
    }

  private:
    void take() {
        for (const nlohmann::json& doc : world_.take_documents()) {
            const bool good = doc.is_object() && doc.contains("hostname") &&
                              doc.contains("domains") && doc["domains"].is_array();
            ++(good ? good_ : malformed_);
        }
    }

    const World& world_;
    mutable std::mutex mutex_;
    bool broker_up_ = true;
    size_t good_ = 0;
    size_t malformed_ = 0;
};

// When each fault began and ended, in seconds since the start of the run.
struct FaultTimes {
    std::optional<long> broker_stop, broker_up, libvirtd_kill, libvirtd_up;
    size_t passes_at_broker_stop = 0;
    size_t passes_at_broker_stopped = 0;
    bool all_ran = false;
};

class Soak : public Host {
  protected:
    long elapsed() const {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
    }

    void say(const std::string& line) const {
        std::cout << "[soak " << elapsed() << " s] " << line << std::endl;
    }

    pid_t service_pid() {
        pid_t pid = -1;
        eventually(
            [&] {
                std::istringstream procs(world().service_children());
                std::string line;
                while (std::getline(procs, line)) {
                    std::istringstream fields(line);
                    pid_t candidate = -1;
                    std::string command;
                    if (fields >> candidate >> command && command == "./plumo-exporter") {
                        pid = candidate;
                    }
                }
                return pid > 0;
            },
            5s, POLL);
        return pid;
    }

    // The broker stopped a quarter into the run and started again; libvirtd killed a little
    // past half-way and started again.
    void run_faults(std::stop_token stop, long duration, Documents& documents, FaultTimes& times) {
        const std::string host = (world().dir() / "host").string();
        if (!nap(stop, std::chrono::seconds(duration / 4))) return;
        documents.drain_and_mark_down();
        times.broker_stop = elapsed();
        times.passes_at_broker_stop = passes();
        say("stopping the broker");
        if (!world().world("broker", {"stop", host})) return;
        times.passes_at_broker_stopped = passes();
        if (!nap(stop, BROKER_DOWN_FOR)) return;
        if (!world().world("broker", {"start", host})) return;
        documents.mark_up();
        times.broker_up = elapsed();
        say("broker back");

        const long libvirtd_at = duration * 55 / 100;
        if (elapsed() < libvirtd_at && !nap(stop, std::chrono::seconds(libvirtd_at - elapsed()))) {
            return;
        }
        times.libvirtd_kill = elapsed();
        say("killing libvirtd");
        if (!world().world("libvirtd", {"kill", host})) return;
        if (!nap(stop, LIBVIRTD_DOWN_FOR)) return;
        if (!world().world("libvirtd", {"start", host})) return;
        times.libvirtd_up = elapsed();
        say("libvirtd back");
        times.all_ran = true;
    }

    // The sum of every series of the family `name` in `samples`.
    static double family_sum(const Samples& samples, const std::string& name) {
        double sum = 0;
        for (const auto& [key, v] : samples) {
            if (key.rfind(name + "{", 0) == 0) sum += v;
        }
        return sum;
    }

    Clock::time_point start_;
};

TEST_F(Soak, ServiceOutlivesBrokerAndLibvirtdRestartsWithoutGrowing) {
    const long duration = soak_seconds();
    ASSERT_GT(duration, 0) << "SOAK_SECONDS must be a whole number from 120 to 86400";
    ASSERT_NO_FATAL_FAILURE(world().start_service(TICKER_SECONDS));
    const pid_t service = service_pid();
    ASSERT_GT(service, 0) << "cannot find the service's process:\n" << world().service_children();

    Documents documents(world());
    FaultTimes faults;
    std::vector<TimedSample> samples;
    bool died = false;
    Scrapers::Report scrapes;
    start_ = Clock::now();
    say("service running as PID " + std::to_string(service) + ", soaking for " +
        std::to_string(duration) + " s");
    {
        Scrapers scrapers(world());
        std::jthread fault_sequence(
            [&](std::stop_token stop) { run_faults(stop, duration, documents, faults); });
        for (long at = 0; at < duration; at += SAMPLE_EVERY_SECONDS) {
            std::this_thread::sleep_until(start_ + std::chrono::seconds(at));
            TimedSample s{elapsed(), sample_process(service), passes(), documents.good()};
            if (!s.process.alive) {
                died = true;
                say("the service is gone");
                break;
            }
            documents.drain();
            samples.push_back(s);
            say("threads " + std::to_string(s.process.threads) + ", descriptors " +
                std::to_string(s.process.fds) + ", resident " + std::to_string(s.process.rss_kib) +
                " KiB, passes " + std::to_string(s.passes) + ", documents " +
                std::to_string(s.documents));
        }
        std::this_thread::sleep_until(start_ + std::chrono::seconds(duration));
        // The faults must have run their course before the end is judged.
        if (died) fault_sequence.request_stop();
        fault_sequence.join();
        scrapes = scrapers.stop();
    }
    const long run_seconds = elapsed();
    const bool alive_at_end = !died && sample_process(service).alive;
    const Samples last = alive_at_end ? metrics() : Samples{};

    // Stop the service, then count what it published in all.
    world().stop_service();
    documents.drain();
    const size_t total_passes = passes();
    size_t push_failed = 0;
    const std::string log = world().log();
    for (size_t at = log.find("ERROR amqp: push amqp failed"); at != std::string::npos;
         at = log.find("ERROR amqp: push amqp failed", at + 1)) {
        ++push_failed;
    }
    const size_t publishable = total_passes - push_failed;

    const long broker_stop = faults.broker_stop.value_or(run_seconds);
    const long broker_up = faults.broker_up.value_or(run_seconds);
    const long libvirtd_kill = faults.libvirtd_kill.value_or(run_seconds);
    const long libvirtd_up = faults.libvirtd_up.value_or(run_seconds);
    const long settled = libvirtd_up + SETTLE_SECONDS;
    auto threads = [](const TimedSample& s) { return s.process.threads; };
    auto fds = [](const TimedSample& s) { return s.process.fds; };
    auto rss = [](const TimedSample& s) { return s.process.rss_kib; };
    auto passes_so_far = [](const TimedSample& s) { return static_cast<long>(s.passes); };
    const auto base_threads = window(samples, SETTLE_SECONDS, broker_stop, threads, Pick::min);
    const auto base_fds = window(samples, SETTLE_SECONDS, broker_stop, fds, Pick::min);
    const auto base_rss = window(samples, SETTLE_SECONDS, broker_stop, rss, Pick::max);
    const auto end_threads = window(samples, settled, run_seconds + 1, threads, Pick::min);
    const auto end_fds = window(samples, settled, run_seconds + 1, fds, Pick::min);
    const auto end_rss = window(samples, settled, run_seconds + 1, rss, Pick::last);
    const long passes_after = static_cast<long>(total_passes) -
                              window(samples, 0, settled, passes_so_far, Pick::last).value_or(0);
    // Passes due while both peers were up: the run minus each outage, and the ticker's first
    // interval after each reconnection.
    const long healthy = run_seconds - (broker_up - broker_stop) - (libvirtd_up - libvirtd_kill) -
                         2 * static_cast<long>(TICKER_SECONDS);
    const long expected = healthy / static_cast<long>(TICKER_SECONDS);
    const long expected_after = (run_seconds - settled) / static_cast<long>(TICKER_SECONDS);
    // Passes that published while the broker shut down: their documents died with it. Three
    // more may be short: one under way at the drain before the stop, one under way when
    // libvirtd died (it asked the helper but cannot finish) and one under way when the
    // service was stopped.
    const size_t short_max = faults.passes_at_broker_stopped - faults.passes_at_broker_stop + 3;
    const double amqp_failed = family_sum(last, "plumo_connect_amqp_failed_total");
    const double libvirt_failed = family_sum(last, "plumo_connect_libvirt_failed_total");

    auto shown = [](const std::optional<long>& v) { return v ? std::to_string(*v) : "?"; };
    std::cout << "Soak summary: run " << run_seconds << " s, ticker " << TICKER_SECONDS
              << " s; broker stopped at " << broker_stop << " s, back at " << broker_up
              << " s; libvirtd killed at " << libvirtd_kill << " s, back at " << libvirtd_up
              << " s\n  scrapes answered " << scrapes.admitted << ", refused as expected "
              << scrapes.refused << ", problems " << scrapes.problems.size() << ", slowest "
              << scrapes.slowest.count() << " ms\n  passes " << total_passes << " (about "
              << expected << " due while both peers were up), " << passes_after
              << " after the faults (about " << expected_after << " due), failed publishes "
              << push_failed << ", documents " << documents.good() << ", malformed "
              << documents.malformed() << "\n  failed connections counted: amqp " << amqp_failed
              << ", libvirt " << libvirt_failed << "\n  threads " << shown(base_threads)
              << " before the faults, " << shown(end_threads) << " after\n  descriptors "
              << shown(base_fds) << " before the faults, " << shown(end_fds)
              << " after\n  resident set " << shown(base_rss) << " KiB before the faults, "
              << shown(end_rss) << " KiB at the end" << std::endl;

    EXPECT_TRUE(alive_at_end) << "the service did not run to the end";
    EXPECT_GT(scrapes.admitted, 0);
    for (const std::string& problem : scrapes.problems) ADD_FAILURE() << problem;
    EXPECT_TRUE(faults.all_ran) << "the broker restart or the libvirtd restart did not happen";
    EXPECT_GT(amqp_failed, 0) << "the broker's absence was not counted";
    EXPECT_GT(libvirt_failed, 0) << "libvirtd's absence was not counted";
    ASSERT_TRUE(base_threads && end_threads && base_fds && end_fds && base_rss && end_rss)
        << "too few samples before the faults or after them";
    EXPECT_LE(*end_threads, *base_threads + THREAD_SLACK) << "threads did not come back";
    EXPECT_LE(*end_fds, *base_fds + FD_SLACK) << "descriptors did not come back";
    EXPECT_LE(*end_rss - *base_rss, RSS_SLACK_KIB) << "the resident set grew";
    EXPECT_EQ(documents.malformed(), 0u);
    EXPECT_LE(documents.good(), publishable) << "more documents than passes";
    EXPECT_GE(documents.good() + short_max, publishable)
        << "documents lost beyond the broker's shutdown";
    EXPECT_GE(static_cast<long>(total_passes) * 2, expected) << "passes fell behind the ticker";
    EXPECT_GE(passes_after * 2, expected_after) << "passes fell behind after the faults";
}

}  // namespace
}  // namespace plumo::e2e
