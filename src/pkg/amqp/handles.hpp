#pragma once

#include <amqp.h>

#include "util/c_handle.hpp"

namespace plumo::pkg::amqp {

// One rabbitmq-c connection state with its socket; destroying it closes the socket.
using Connection = util::CHandle<amqp_connection_state_t_, amqp_destroy_connection>;

}  // namespace plumo::pkg::amqp
