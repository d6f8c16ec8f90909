#include "errors/report.hpp"

#include "errors/counters.hpp"
#include "host_name.hpp"
#include "logging.hpp"
#include "util/text.hpp"

namespace plumo::errors {
namespace {

using namespace kind;

// What rendering one kind needs: its own label values after HOST, and its message.
struct Rendering {
    std::vector<std::string> labels;
    std::string message;
};

std::string failed(std::string_view what, const std::string& cause) {
    return std::string(what) + " failed, error: " + cause;
}

// A field between double quotes. Names, devices, addresses and command lines come from
// libvirt, the helper or the command line: their control characters are escaped so they
// cannot break or forge a log line, and every other byte is kept as it is.
std::string q(const std::string& s) {
    std::string quoted = "\"";
    quoted += util::escape_controls(s);
    quoted += '"';
    return quoted;
}

Rendering describe(const MetricsEncode& e) {
    return {{}, failed("prometheus encode metrics", e.cause.render())};
}
Rendering describe(const ParseJson& e) {
    return {{}, failed("parse json", e.cause.render())};
}
Rendering describe(const ConnectAmqp& e) {
    return {{}, failed("connect amqp " + q(e.uri), e.cause.render())};
}
Rendering describe(const CreateChannel& e) {
    return {{}, failed("create amqp channel", e.cause.render())};
}
Rendering describe(const DeclareQueue& e) {
    return {{}, failed("declare amqp queue", e.cause.render())};
}
Rendering describe(const PublishAmqp& e) {
    return {{}, failed("push amqp", e.cause.render())};
}
Rendering describe(const DefineAmqpConsume& e) {
    return {{}, failed("define amqp consume", e.cause.render())};
}
Rendering describe(const GetAmqpConsume& e) {
    return {{}, failed("get amqp consume", e.cause.render())};
}
Rendering describe(const NoneAmqpConsume&) {
    return {{}, "amqp consume is none"};
}
Rendering describe(const AckAmqpConsume& e) {
    return {{}, failed("ack amqp consume", e.cause.render())};
}
Rendering describe(const ConnectLibvirt& e) {
    return {{e.uri}, failed("connect libvirt " + q(e.uri), e.cause.render())};
}
Rendering describe(const DropLibvirt& e) {
    return {{}, failed("drop libvirt", e.cause.render())};
}
Rendering describe(const GetAllDomain& e) {
    return {{}, failed("get all domain", e.cause.render())};
}
Rendering describe(const GetDomainName& e) {
    return {{}, failed("get domain " + q(e.vm) + " name", e.cause.render())};
}
Rendering describe(const GetDomainNic& e) {
    return {{e.vm}, "get domain " + q(e.vm) + " nic failed"};
}
Rendering describe(const GetDomainNicStats& e) {
    return {{e.vm, e.device},
            failed("get domain " + q(e.vm) + " nic " + q(e.device) + " stats", e.cause.render())};
}
Rendering describe(const GetDomainSnatTraffic& e) {
    return {{e.vm}, "get domain " + q(e.vm) + " snat traffic failed, :error: " + e.cause.render()};
}
Rendering describe(const RunCommand& e) {
    return {{e.cmd}, failed("run command " + q(e.cmd), e.cause.render())};
}
Rendering describe(const SshConnect& e) {
    std::string port = std::to_string(e.port);
    return {{e.addr, port}, failed("ssh connect " + q(e.addr + ":" + port), e.cause.render())};
}
Rendering describe(const SshRunCommand& e) {
    return {{e.addr, e.cmd},
            failed("ssh " + q(e.addr) + " run command " + q(e.cmd), e.cause.render())};
}

}  // namespace

std::string render(const Error& error) {
    Rendering r = std::visit([](const auto& k) { return describe(k); }, error.kind());
    r.labels.insert(r.labels.begin(), host_name());
    failure_family(error.tag()).with(r.labels).increment();
    return std::move(r.message);
}

void report(const Error& error) {
    logging::error(error.target(), render(error));
}

void report(const Warning& warning) {
    logging::warn(warning.target, warning.message);
}

void report(const Finding& finding) {
    std::visit([](const auto& f) { report(f); }, finding);
}

}  // namespace plumo::errors
