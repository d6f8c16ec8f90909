#include "errors/error.hpp"

#include <algorithm>
#include <array>

namespace plumo::errors {
namespace {

using logging::Target;

// By tag. The four consume kinds are never raised; they would belong to the broker.
constexpr std::array<Target, std::variant_size_v<Kind>> TARGETS = {
    Target::http,     // MetricsEncode
    Target::libvirt,  // ParseJson: the traffic document
    Target::amqp,     // ConnectAmqp
    Target::amqp,     // CreateChannel
    Target::amqp,     // DeclareQueue
    Target::amqp,     // PublishAmqp
    Target::amqp,     // DefineAmqpConsume
    Target::amqp,     // GetAmqpConsume
    Target::amqp,     // NoneAmqpConsume
    Target::amqp,     // AckAmqpConsume
    Target::libvirt,  // ConnectLibvirt
    Target::libvirt,  // DropLibvirt
    Target::libvirt,  // GetAllDomain
    Target::libvirt,  // GetDomainName
    Target::libvirt,  // GetDomainNic
    Target::libvirt,  // GetDomainNicStats
    Target::libvirt,  // GetDomainSnatTraffic
    Target::libvirt,  // RunCommand: the host's commands
    Target::ssh,      // SshConnect
    Target::ssh,      // SshRunCommand
};
static_assert(std::ranges::none_of(TARGETS, [](Target t) { return t == Target::plumo_exporter; }),
              "a kind without its target");

}  // namespace

logging::Target Error::target() const {
    return TARGETS[tag()];
}

}  // namespace plumo::errors
