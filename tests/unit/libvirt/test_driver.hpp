#pragma once

#include <string>

#include "pkg/libvirt/hypervisor.hpp"

namespace plumo::pkg::libvirt::testing {

// libvirt's in-process test driver on a host described by a fixture file; every open gets a
// private copy of it.
inline std::string test_uri(const std::string& fixture) {
    return "test://" PLUMO_FIXTURES_DIR "/libvirt/" + fixture;
}

}  // namespace plumo::pkg::libvirt::testing
