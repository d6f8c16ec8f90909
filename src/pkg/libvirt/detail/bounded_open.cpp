#include "pkg/libvirt/detail/bounded_open.hpp"

#include <fmt/format.h>
#include <libvirt/virterror.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/libvirt/detail/last_error.hpp"

namespace plumo::pkg::libvirt {
namespace {

// One virConnectOpen under way on its own thread.
struct Attempt {
    int waiters = 0;
    bool done = false;
    virConnectPtr conn = nullptr;                 // handed to exactly one waiter
    std::optional<errors::LibvirtCause> failure;  // when the open failed
};

// The attempts still waiting for their daemon, by URI. Shared with the opening threads, which
// may outlive every caller.
struct Openings {
    std::mutex mutex;
    std::condition_variable finished;
    std::map<std::string, std::shared_ptr<Attempt>, std::less<>> in_flight;
};

std::shared_ptr<Openings> openings() {
    static const std::shared_ptr<Openings> shared = std::make_shared<Openings>();
    return shared;
}

void run_attempt(const std::shared_ptr<Openings>& all, const std::string& uri,
                 const std::shared_ptr<Attempt>& attempt) noexcept {
    virConnectPtr conn = virConnectOpen(uri.c_str());
    // libvirt's errors belong to the thread that met them: copied here, before anything else.
    std::optional<errors::LibvirtCause> failure;
    if (conn == nullptr) failure = last_error();
    std::unique_lock lock(all->mutex);
    all->in_flight.erase(uri);
    if (attempt->waiters == 0) {
        // Every waiter has given up and has reported its time-out already.
        lock.unlock();
        if (conn != nullptr) virConnectClose(conn);
        return;
    }
    attempt->conn = conn;
    attempt->failure = std::move(failure);
    attempt->done = true;
    all->finished.notify_all();
}

errors::LibvirtCause timed_out(std::chrono::milliseconds timeout) {
    return {VIR_ERR_OPERATION_TIMEOUT, VIR_FROM_RPC,
            fmt::format("no answer from the hypervisor within {:g} s",
                        std::chrono::duration<double>(timeout).count()),
            VIR_ERR_ERROR};
}

}  // namespace

errors::Result<virConnectPtr, errors::LibvirtCause> open_within(const std::string& uri,
                                                                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::shared_ptr<Openings> all = openings();
    std::unique_lock lock(all->mutex);
    for (;;) {
        std::shared_ptr<Attempt>& slot = all->in_flight[uri];
        if (!slot) {
            slot = std::make_shared<Attempt>();
            std::thread([all, uri, attempt = slot] { run_attempt(all, uri, attempt); }).detach();
        }
        const std::shared_ptr<Attempt> attempt = slot;
        ++attempt->waiters;
        const bool done = all->finished.wait_until(lock, deadline, [&] { return attempt->done; });
        --attempt->waiters;
        if (!done) return timed_out(timeout);
        if (attempt->conn != nullptr) return std::exchange(attempt->conn, nullptr);
        if (attempt->failure) return *attempt->failure;
        // Another waiter took this attempt's connection: this caller opens one of its own.
    }
}

}  // namespace plumo::pkg::libvirt
