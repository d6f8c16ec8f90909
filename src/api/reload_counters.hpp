#pragma once

#include <array>
#include <string_view>

#include "metrics/family_def.hpp"

namespace plumo::api {

// Edits of the endpoint's files that do not load while it serves, label HOST: the last good
// configuration stays, and each broken state is logged once as well. Each family is created at
// its first count, as the failure counters are at their first failure.
enum class ReloadFailure {
    // Certificate, key or CA files replaced by ones that do not load.
    tls,
    // Any other edit of the web configuration file that does not load.
    web_config,
};

inline constexpr std::string_view RELOAD_LABELS[] = {"HOST"};
inline constexpr std::array<metrics::FamilyDef, 2> RELOAD_FAMILIES = {{
    {"plumo_tls_reload_failed_total", "tls reload failed total", RELOAD_LABELS},
    {"plumo_web_config_reload_failed_total", "web config reload failed total", RELOAD_LABELS},
}};

// Adds one to the counter of `failure` under this host.
void count_reload_failure(ReloadFailure failure);

}  // namespace plumo::api
