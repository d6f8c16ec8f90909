#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plumo::collector::libvirt::testing {

// The records the program's log (the broker fixture's) gained while `action` ran, each
// without its time stamp: "ERROR libvirt: run command ...".
std::vector<std::string> log_records_of(const std::function<void()>& action);

}  // namespace plumo::collector::libvirt::testing
