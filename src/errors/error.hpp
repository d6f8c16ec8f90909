#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "errors/cause.hpp"
#include "logging.hpp"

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

    // The display rendering: adds 1 to this kind's failure counter, then returns the
    // message. Render an error exactly once, when it is logged.
    std::string render() const;

  private:
    Kind kind_;
};

// The logging convention of every raiser: log the rendered error once at ERROR under
// `target` (which counts it) and hand the error back to be returned.
Error raise(logging::Target target, Error error);

}  // namespace plumo::errors
