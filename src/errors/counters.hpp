#pragma once

#include "metrics/registry.hpp"

namespace plumo::errors {

// One failure counter family per error kind, created and registered on first use only, so
// a family shows up on the metrics page once its first error has been rendered.
using metrics::CounterFamily;

CounterFamily& METRICS_ENCODE_FAILED_TOTAL();
CounterFamily& PARSE_JSON_FAILED_TOTAL();
CounterFamily& CONNECT_AMQP_FAILED_TOTAL();
CounterFamily& CREATE_CHANNEL_FAILED_TOTAL();
CounterFamily& DECLARE_QUEUE_FAILED_TOTAL();
CounterFamily& PUBLISH_AMQP_FAILED_TOTAL();
CounterFamily& DEFINE_AMQP_CONSUME_FAILED_TOTAL();
CounterFamily& GET_AMQP_CONSUME_FAILED_TOTAL();
CounterFamily& NONE_AMQP_CONSUME_FAILED_TOTAL();
CounterFamily& ACK_AMQP_CONSUME_FAILED_TOTAL();
CounterFamily& CONNECT_LIBVIRT_FAILED_TOTAL();
CounterFamily& DROP_LIBVIRT_FAILED_TOTAL();
CounterFamily& GET_ALL_DOMAIN_FAILED_TOTAL();
CounterFamily& GET_DOMAIN_NAME_FAILED_TOTAL();
CounterFamily& GET_DOMAIN_NIC_FAILED_TOTAL();
CounterFamily& GET_DOMAIN_NIC_STATS_FAILED_TOTAL();
CounterFamily& GET_DOMAIN_SNAT_TRAFFIC_FAILED_TOTAL();
CounterFamily& RUN_COMMAND_FAILED_TOTAL();
CounterFamily& SSH_CONNECT_FALIED_TOTAL();
CounterFamily& SSH_RUN_COMMAND_FALIED_TOTAL();

}  // namespace plumo::errors
