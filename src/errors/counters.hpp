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
inline constexpr std::array<metrics::FamilyDef, std::variant_size_v<Kind>> FAILURE_FAMILIES = {{
    {"plumo_metrics_encode_failed_total", "metrics encode failed total", labels::HOST},
    {"plumo_parse_json_failed_total", "parse json failed total", labels::HOST},
    {"plumo_connect_amqp_failed_total", "connect amqp failed total", labels::HOST},
    {"plumo_create_channel_failed_total", "create amqp channel failed total", labels::HOST},
    {"plumo_declare_queue_failed_total", "declare amqp queue failed total", labels::HOST},
    {"plumo_publish_amqp_failed_total", "publish amqp failed total", labels::HOST},
    {"plumo_define_amqp_consume_failed_total", "publish define amqp consume failed total",
     labels::HOST},
    {"plumo_get_amqp_consume_failed_total", "publish get amqp consume failed total", labels::HOST},
    {"plumo_none_amqp_consume_failed_total", "publish none amqp consume failed total",
     labels::HOST},
    {"plumo_ack_amqp_consume_failed_total", "publish ack amqp consume failed total", labels::HOST},
    {"plumo_connect_libvirt_failed_total", "connect libvirt failed total", labels::HOST_URI},
    {"plumo_drop_libvirt_failed_total", "drop libvirt failed total", labels::HOST},
    {"plumo_get_all_domain_failed_total", "get all domain failed total", labels::HOST},
    {"plumo_get_domain_name_failed_total", "get domain name failed total", labels::HOST},
    {"plumo_get_domain_nic_failed_total", "get domain nic failed total", labels::HOST_VM},
    {"plumo_get_domain_nic_stats_failed_total", "get domain nic stats failed total",
     labels::HOST_VM_DEVICE},
    {"plumo_get_domain_snat_traffic_failed_total", "get domain snat traffic failed total",
     labels::HOST_VM},
    {"plumo_run_command_failed_total", "run command failed total", labels::HOST_CMD},
    {"plumo_ssh_connect_failed_total", "ssh connect failed total", labels::HOST_ADDR_PORT},
    {"plumo_ssh_run_command_failed_total", "ssh run command failed total", labels::HOST_ADDR_CMD},
}};

// The failure counter family of the kind with this tag, created and registered on first use
// only, so a family shows up on the metrics page once its first error has been rendered.
CounterFamily& failure_family(size_t tag);

template <typename K>
CounterFamily& failure_family() {
    return failure_family(TAG_OF<K>);
}

// The failure counters by name.
inline CounterFamily& METRICS_ENCODE_FAILED_TOTAL() {
    return failure_family<kind::MetricsEncode>();
}
inline CounterFamily& PARSE_JSON_FAILED_TOTAL() {
    return failure_family<kind::ParseJson>();
}
inline CounterFamily& CONNECT_AMQP_FAILED_TOTAL() {
    return failure_family<kind::ConnectAmqp>();
}
inline CounterFamily& CREATE_CHANNEL_FAILED_TOTAL() {
    return failure_family<kind::CreateChannel>();
}
inline CounterFamily& DECLARE_QUEUE_FAILED_TOTAL() {
    return failure_family<kind::DeclareQueue>();
}
inline CounterFamily& PUBLISH_AMQP_FAILED_TOTAL() {
    return failure_family<kind::PublishAmqp>();
}
inline CounterFamily& DEFINE_AMQP_CONSUME_FAILED_TOTAL() {
    return failure_family<kind::DefineAmqpConsume>();
}
inline CounterFamily& GET_AMQP_CONSUME_FAILED_TOTAL() {
    return failure_family<kind::GetAmqpConsume>();
}
inline CounterFamily& NONE_AMQP_CONSUME_FAILED_TOTAL() {
    return failure_family<kind::NoneAmqpConsume>();
}
inline CounterFamily& ACK_AMQP_CONSUME_FAILED_TOTAL() {
    return failure_family<kind::AckAmqpConsume>();
}
inline CounterFamily& CONNECT_LIBVIRT_FAILED_TOTAL() {
    return failure_family<kind::ConnectLibvirt>();
}
inline CounterFamily& DROP_LIBVIRT_FAILED_TOTAL() {
    return failure_family<kind::DropLibvirt>();
}
inline CounterFamily& GET_ALL_DOMAIN_FAILED_TOTAL() {
    return failure_family<kind::GetAllDomain>();
}
inline CounterFamily& GET_DOMAIN_NAME_FAILED_TOTAL() {
    return failure_family<kind::GetDomainName>();
}
inline CounterFamily& GET_DOMAIN_NIC_FAILED_TOTAL() {
    return failure_family<kind::GetDomainNic>();
}
inline CounterFamily& GET_DOMAIN_NIC_STATS_FAILED_TOTAL() {
    return failure_family<kind::GetDomainNicStats>();
}
inline CounterFamily& GET_DOMAIN_SNAT_TRAFFIC_FAILED_TOTAL() {
    return failure_family<kind::GetDomainSnatTraffic>();
}
inline CounterFamily& RUN_COMMAND_FAILED_TOTAL() {
    return failure_family<kind::RunCommand>();
}
// The two SSH counters keep their historical spelling.
inline CounterFamily& SSH_CONNECT_FALIED_TOTAL() {
    return failure_family<kind::SshConnect>();
}
inline CounterFamily& SSH_RUN_COMMAND_FALIED_TOTAL() {
    return failure_family<kind::SshRunCommand>();
}

}  // namespace plumo::errors
