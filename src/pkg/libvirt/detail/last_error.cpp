#include "pkg/libvirt/detail/last_error.hpp"

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include "util/utf8.hpp"

namespace plumo::pkg::libvirt {

errors::LibvirtCause last_error() {
    virErrorPtr e = virGetLastError();
    if (e == nullptr)
        return {VIR_ERR_OK, VIR_FROM_NONE, "no libvirt error was recorded", VIR_ERR_NONE};
    return {e->code, e->domain, e->message ? util::decode_utf8_lossy(e->message) : std::string(),
            e->level};
}

}  // namespace plumo::pkg::libvirt
