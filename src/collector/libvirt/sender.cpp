#include "collector/libvirt/sender.hpp"

#include <exception>

#include "collector/libvirt/publish_metrics.hpp"
#include "errors/report.hpp"
#include "panic.hpp"

namespace plumo::collector::libvirt::traffic {

void send_or_close(AMQP& publisher, std::string_view document) {
    const auto started = std::chrono::steady_clock::now();
    errors::Result<void> sent = publisher.publish(document);
    if (!sent) {
        errors::report(sent.error());
        publisher.close(PUSH_FAILURE_REPLY_CODE, PUSH_FAILURE_REPLY_TEXT);
        return;
    }
    // With confirms, the publish returned with the broker's acknowledgement.
    publishing::document_published(publisher.confirms()
                                       ? std::optional(std::chrono::steady_clock::now() - started)
                                       : std::nullopt);
}

Sender::Sender() : worker_([this](std::stop_token stop) { run(stop); }) {}

Sender::~Sender() {
    worker_.request_stop();
    worker_.join();
}

void Sender::submit(std::shared_ptr<AMQP> publisher, std::string document) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(publisher), std::move(document)});
    }
    changed_.notify_all();
}

bool Sender::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return jobs_.empty() && !busy_; });
}

void Sender::run(std::stop_token stop) {
    panic_on_escape("AMQP sender", [&] {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, stop, [this] { return !jobs_.empty(); });
            if (jobs_.empty()) return;  // told to stop, and nothing is left to send
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            send_or_close(*job.publisher, job.document);
            job = {};  // the last reference may go here, closing that connection
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    });
}

}  // namespace plumo::collector::libvirt::traffic
