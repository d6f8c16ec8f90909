#include "errors/counters.hpp"

namespace plumo::errors {

#define PLUMO_FAILURE_COUNTER(STATIC, NAME, HELP, ...)                                \
    CounterFamily& STATIC() {                                                         \
        static CounterFamily family(NAME, HELP, {"HOST" __VA_OPT__(, ) __VA_ARGS__}); \
        return family;                                                                \
    }

PLUMO_FAILURE_COUNTER(METRICS_ENCODE_FAILED_TOTAL, "plumo_metrics_encode_failed_total",
                      "metrics encode failed total")
PLUMO_FAILURE_COUNTER(PARSE_JSON_FAILED_TOTAL, "plumo_parse_json_failed_total",
                      "parse json failed total")
PLUMO_FAILURE_COUNTER(CONNECT_AMQP_FAILED_TOTAL, "plumo_connect_amqp_failed_total",
                      "connect amqp failed total")
PLUMO_FAILURE_COUNTER(CREATE_CHANNEL_FAILED_TOTAL, "plumo_create_channel_failed_total",
                      "create amqp channel failed total")
PLUMO_FAILURE_COUNTER(DECLARE_QUEUE_FAILED_TOTAL, "plumo_declare_queue_failed_total",
                      "declare amqp queue failed total")
PLUMO_FAILURE_COUNTER(PUBLISH_AMQP_FAILED_TOTAL, "plumo_publish_amqp_failed_total",
                      "publish amqp failed total")
PLUMO_FAILURE_COUNTER(DEFINE_AMQP_CONSUME_FAILED_TOTAL, "plumo_define_amqp_consume_failed_total",
                      "publish define amqp consume failed total")
PLUMO_FAILURE_COUNTER(GET_AMQP_CONSUME_FAILED_TOTAL, "plumo_get_amqp_consume_failed_total",
                      "publish get amqp consume failed total")
PLUMO_FAILURE_COUNTER(NONE_AMQP_CONSUME_FAILED_TOTAL, "plumo_none_amqp_consume_failed_total",
                      "publish none amqp consume failed total")
PLUMO_FAILURE_COUNTER(ACK_AMQP_CONSUME_FAILED_TOTAL, "plumo_ack_amqp_consume_failed_total",
                      "publish ack amqp consume failed total")
PLUMO_FAILURE_COUNTER(CONNECT_LIBVIRT_FAILED_TOTAL, "plumo_connect_libvirt_failed_total",
                      "connect libvirt failed total", "URI")
PLUMO_FAILURE_COUNTER(DROP_LIBVIRT_FAILED_TOTAL, "plumo_drop_libvirt_failed_total",
                      "drop libvirt failed total")
PLUMO_FAILURE_COUNTER(GET_ALL_DOMAIN_FAILED_TOTAL, "plumo_get_all_domain_failed_total",
                      "get all domain failed total")
PLUMO_FAILURE_COUNTER(GET_DOMAIN_NAME_FAILED_TOTAL, "plumo_get_domain_name_failed_total",
                      "get domain name failed total")
PLUMO_FAILURE_COUNTER(GET_DOMAIN_NIC_FAILED_TOTAL, "plumo_get_domain_nic_failed_total",
                      "get domain nic failed total", "VM")
PLUMO_FAILURE_COUNTER(GET_DOMAIN_NIC_STATS_FAILED_TOTAL, "plumo_get_domain_nic_stats_failed_total",
                      "get domain nic stats failed total", "VM", "DEVICE")
PLUMO_FAILURE_COUNTER(GET_DOMAIN_SNAT_TRAFFIC_FAILED_TOTAL,
                      "plumo_get_domain_snat_traffic_failed_total",
                      "get domain snat traffic failed total", "VM")
PLUMO_FAILURE_COUNTER(RUN_COMMAND_FAILED_TOTAL, "plumo_run_command_failed_total",
                      "run command failed total", "CMD")
PLUMO_FAILURE_COUNTER(SSH_CONNECT_FALIED_TOTAL, "plumo_ssh_connect_failed_total",
                      "ssh connect failed total", "ADDR", "PORT")
PLUMO_FAILURE_COUNTER(SSH_RUN_COMMAND_FALIED_TOTAL, "plumo_ssh_run_command_failed_total",
                      "ssh run command failed total", "ADDR", "CMD")

#undef PLUMO_FAILURE_COUNTER

}  // namespace plumo::errors
