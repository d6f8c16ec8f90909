#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plumo::contrib {

inline const std::string SOURCE_UNIT = PLUMO_SOURCE_DIR "/contrib/plumo-exporter.service";
// The options the unit reads from /etc/default/plumo-exporter, as the package installs them.
inline const std::string SOURCE_DEFAULTS = PLUMO_SOURCE_DIR "/contrib/default";

// One "Key=value" line of a unit file section.
struct Directive {
    std::string key;
    std::string value;
};

// The [Service] directives of a unit file in file order, continuation lines joined.
std::vector<Directive> service_directives(const std::string& unit);

// The same as a map; a repeated key keeps the last value.
std::map<std::string, std::string> service_settings(const std::string& unit);

std::vector<std::string> words(std::string_view text);

// What systemd makes of the unit's ExecStart=: its words, "$ARGS" split into the words of
// ARGS= in `defaults` (the text of an EnvironmentFile= such as /etc/default/plumo-exporter,
// its value quoted or not), the specifiers %H (`host`) and %d (`credentials`, the service's
// credentials directory) replaced.
std::vector<std::string> exec_start(const std::string& unit, const std::string& defaults,
                                    const std::string& host, const std::string& credentials);

// `argv` with the value after each option of `values` replaced; options it lacks are added at
// the end.
std::vector<std::string> with_options(std::vector<std::string> argv,
                                      const std::map<std::string, std::string>& values);

}  // namespace plumo::contrib
