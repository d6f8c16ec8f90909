#pragma once

#include <amqp.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace plumo::pkg::amqp {

struct ConnectionDeleter {
    void operator()(amqp_connection_state_t connection) const {
        amqp_destroy_connection(connection);
    }
};

// One rabbitmq-c connection state with its socket; destroying it closes the socket.
using Connection = std::unique_ptr<amqp_connection_state_t_, ConnectionDeleter>;

// A file descriptor of our own, closed on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace plumo::pkg::amqp
