#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "errors/cause.hpp"
#include "log_target.hpp"

namespace plumo::errors {

// The twenty kinds, in tag order. Texts are held as copies, so an Error never dangles.
namespace kind {
struct MetricsEncode {
    LibraryCause cause;
};
struct ParseJson {
    LibraryCause cause;
};
struct ConnectAmqp {
    std::string uri;
    LibraryCause cause;
};  // uri: the masked URI, "***" where the password stands; never the URI itself
struct CreateChannel {
    LibraryCause cause;
};
struct DeclareQueue {
    LibraryCause cause;
};
struct PublishAmqp {
    LibraryCause cause;
};
struct DefineAmqpConsume {
    LibraryCause cause;
};
struct GetAmqpConsume {
    LibraryCause cause;
};
struct NoneAmqpConsume {};
struct AckAmqpConsume {
    LibraryCause cause;
};
struct ConnectLibvirt {
    std::string uri;
    LibvirtCause cause;
};
struct DropLibvirt {
    LibvirtCause cause;
};
struct GetAllDomain {
    LibvirtCause cause;
};
struct GetDomainName {
    std::string vm;
    LibvirtCause cause;
};  // vm: UUID or "unknown"
struct GetDomainNic {
    std::string vm;
};
struct GetDomainNicStats {
    std::string vm;
    std::string device;
    LibvirtCause cause;
};
struct GetDomainSnatTraffic {
    std::string vm;
    GeneralCause cause;
};
struct RunCommand {
    std::string cmd;
    GeneralCause cause;
};
struct SshConnect {
    std::string addr;
    uint16_t port;
    GeneralCause cause;
};
struct SshRunCommand {
    std::string addr;
    std::string cmd;
    GeneralCause cause;
};
}  // namespace kind

using Kind =
    std::variant<kind::MetricsEncode, kind::ParseJson, kind::ConnectAmqp, kind::CreateChannel,
                 kind::DeclareQueue, kind::PublishAmqp, kind::DefineAmqpConsume,
                 kind::GetAmqpConsume, kind::NoneAmqpConsume, kind::AckAmqpConsume,
                 kind::ConnectLibvirt, kind::DropLibvirt, kind::GetAllDomain, kind::GetDomainName,
                 kind::GetDomainNic, kind::GetDomainNicStats, kind::GetDomainSnatTraffic,
                 kind::RunCommand, kind::SshConnect, kind::SshRunCommand>;

// The tag of kind K: its position in Kind, which the failure counter table follows.
template <typename K, typename Variant = Kind>
struct TagOf;
template <typename K, typename... Kinds>
struct TagOf<K, std::variant<Kinds...>> {
    static constexpr size_t value = [] {
        constexpr bool same[] = {std::is_same_v<K, Kinds>...};
        size_t i = 0;
        while (i < sizeof...(Kinds) && !same[i]) ++i;
        return i;
    }();
    static_assert(value < sizeof...(Kinds), "not a kind of Error");
};
template <typename K>
inline constexpr size_t TAG_OF = TagOf<K>::value;

// A failure against the outside world, as the code that met it hands it back. It is only a
// value: reporting it (errors/report.hpp) logs its message once and counts it, and that is
// left to the code that orchestrates the work, so that records come in the order of the work
// and not of the threads that did it.
class Error {
  public:
    template <typename K>
    requires std::is_constructible_v<Kind, K&&> Error(K&& k) : kind_(std::forward<K>(k)) {}

    size_t tag() const { return kind_.index(); }
    const Kind& kind() const { return kind_; }
    template <typename K>
    const K* as() const {
        return std::get_if<K>(&kind_);
    }

    // The area this kind of error is logged under: "http" for the metrics page, "amqp" for
    // the broker, "ssh" for the routers' sessions, "libvirt" for the hypervisor, the host's
    // commands, the routers' output and the traffic document.
    logging::Target target() const;

  private:
    Kind kind_;
};

}  // namespace plumo::errors
