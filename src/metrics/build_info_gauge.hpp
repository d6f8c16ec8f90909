#pragma once

namespace plumo::metrics {

// Puts "plumo_build_info" on the page: value 1, labelled with this build's version, revision
// and compiler, so that a fleet's versions can be told apart and alerted on during an upgrade.
void register_build_info();

}  // namespace plumo::metrics
