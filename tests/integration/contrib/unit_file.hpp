#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plumo::contrib {

inline const std::string SOURCE_UNIT = PLUMO_SOURCE_DIR "/contrib/plumo-exporter.service";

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

// `argv` with the value after each option of `values` replaced; options it lacks are added at
// the end.
std::vector<std::string> with_options(std::vector<std::string> argv,
                                      const std::map<std::string, std::string>& values);

}  // namespace plumo::contrib
