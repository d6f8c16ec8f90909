#pragma once

#include <amqp.h>

#include <memory>

namespace plumo::pkg::amqp {

struct ConnectionDeleter {
    void operator()(amqp_connection_state_t connection) const {
        amqp_destroy_connection(connection);
    }
};

// One rabbitmq-c connection state with its socket; destroying it closes the socket.
using Connection = std::unique_ptr<amqp_connection_state_t_, ConnectionDeleter>;

}  // namespace plumo::pkg::amqp
