#include "collector/libvirt/kept_hypervisor.hpp"

#include "errors/report.hpp"

namespace plumo::collector::libvirt {

namespace lv = pkg::libvirt;

const lv::Libvirt* KeptHypervisor::connect(const std::string& uri, const lv::Timeouts& timeouts) {
    if (connection_ && uri_ == uri && connection_->alive()) return &*connection_;
    drop();
    auto opened = lv::Libvirt::open(uri, timeouts);
    if (!opened) {
        errors::report(opened.error());
        return nullptr;
    }
    connection_.emplace(std::move(*opened));
    uri_ = uri;
    asked_ = false;
    return &*connection_;
}

void KeptHypervisor::drop() {
    if (!connection_) return;
    if (auto closed = connection_->close(); !closed) errors::report(closed.error());
    connection_.reset();
}

bool KeptHypervisor::first_time_for_connection() {
    return !std::exchange(asked_, true);
}

}  // namespace plumo::collector::libvirt
