#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "errors/error.hpp"
#include "metrics/family_def.hpp"

namespace plumo::errors {

using metrics::CounterFamily;

namespace labels {
inline constexpr std::string_view HOST[] = {"HOST"};
inline constexpr std::string_view HOST_URI[] = {"HOST", "URI"};
inline constexpr std::string_view HOST_VM[] = {"HOST", "VM"};
inline constexpr std::string_view HOST_VM_DEVICE[] = {"HOST", "VM", "DEVICE"};
inline constexpr std::string_view HOST_CMD[] = {"HOST", "CMD"};
inline constexpr std::string_view HOST_ADDR_PORT[] = {"HOST", "ADDR", "PORT"};
inline constexpr std::string_view HOST_ADDR_CMD[] = {"HOST", "ADDR", "CMD"};
}  // namespace labels

// The failure counter of every error kind, in tag order: metric name, help text, label names.
// Each row is the static named after its metric in upper case (the two SSH ones keep their
// historical spelling, FALIED).
inline constexpr std::array<metrics::FamilyDef, std::variant_size_v<Kind>> FAILURE_FAMILIES = {{
    // METRICS_ENCODE_FAILED_TOTAL
    {"plumo_metrics_encode_failed_total", "metrics encode failed total", labels::HOST},
    // PARSE_JSON_FAILED_TOTAL
    {"plumo_parse_json_failed_total", "parse json failed total", labels::HOST},
    // CONNECT_AMQP_FAILED_TOTAL
    {"plumo_connect_amqp_failed_total", "connect amqp failed total", labels::HOST},
    // CREATE_CHANNEL_FAILED_TOTAL
    {"plumo_create_channel_failed_total", "create amqp channel failed total", labels::HOST},
    // DECLARE_QUEUE_FAILED_TOTAL
    {"plumo_declare_queue_failed_total", "declare amqp queue failed total", labels::HOST},
    // PUBLISH_AMQP_FAILED_TOTAL
    {"plumo_publish_amqp_failed_total", "publish amqp failed total", labels::HOST},
    // DEFINE_AMQP_CONSUME_FAILED_TOTAL
    {"plumo_define_amqp_consume_failed_total", "publish define amqp consume failed total",
     labels::HOST},
    // GET_AMQP_CONSUME_FAILED_TOTAL
    {"plumo_get_amqp_consume_failed_total", "publish get amqp consume failed total", labels::HOST},
    // NONE_AMQP_CONSUME_FAILED_TOTAL
    {"plumo_none_amqp_consume_failed_total", "publish none amqp consume failed total",
     labels::HOST},
    // ACK_AMQP_CONSUME_FAILED_TOTAL
    {"plumo_ack_amqp_consume_failed_total", "publish ack amqp consume failed total", labels::HOST},
    // CONNECT_LIBVIRT_FAILED_TOTAL
    {"plumo_connect_libvirt_failed_total", "connect libvirt failed total", labels::HOST_URI},
    // DROP_LIBVIRT_FAILED_TOTAL
    {"plumo_drop_libvirt_failed_total", "drop libvirt failed total", labels::HOST},
    // GET_ALL_DOMAIN_FAILED_TOTAL
    {"plumo_get_all_domain_failed_total", "get all domain failed total", labels::HOST},
    // GET_DOMAIN_NAME_FAILED_TOTAL
    {"plumo_get_domain_name_failed_total", "get domain name failed total", labels::HOST},
    // GET_DOMAIN_NIC_FAILED_TOTAL
    {"plumo_get_domain_nic_failed_total", "get domain nic failed total", labels::HOST_VM},
    // GET_DOMAIN_NIC_STATS_FAILED_TOTAL
    {"plumo_get_domain_nic_stats_failed_total", "get domain nic stats failed total",
     labels::HOST_VM_DEVICE},
    // GET_DOMAIN_SNAT_TRAFFIC_FAILED_TOTAL
    {"plumo_get_domain_snat_traffic_failed_total", "get domain snat traffic failed total",
     labels::HOST_VM},
    // RUN_COMMAND_FAILED_TOTAL
    {"plumo_run_command_failed_total", "run command failed total", labels::HOST_CMD},
    // SSH_CONNECT_FALIED_TOTAL
    {"plumo_ssh_connect_failed_total", "ssh connect failed total", labels::HOST_ADDR_PORT},
    // SSH_RUN_COMMAND_FALIED_TOTAL
    {"plumo_ssh_run_command_failed_total", "ssh run command failed total", labels::HOST_ADDR_CMD},
}};

// The failure counter family of the kind with this tag, created and registered on first use
// only, so a family shows up on the metrics page once its first error has been rendered.
CounterFamily& failure_family(size_t tag);

}  // namespace plumo::errors
