#include "unit_file.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace plumo::contrib {

std::vector<Directive> service_directives(const std::string& unit) {
    std::vector<Directive> directives;
    std::string section, logical;
    for (std::string_view raw : util::split_lines(unit)) {
        std::string line(util::trim_whitespace(raw));
        // systemd skips comments even between continued lines.
        if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
        if (line.empty() && logical.empty()) continue;
        if (!line.empty() && line.back() == '\\') {
            logical += line.substr(0, line.size() - 1) + " ";
            continue;
        }
        logical += line;
        if (logical.starts_with("[")) {
            section = logical;
        } else if (section == "[Service]") {
            auto eq = logical.find('=');
            if (eq != std::string::npos) {
                directives.push_back({logical.substr(0, eq), logical.substr(eq + 1)});
            }
        }
        logical.clear();
    }
    return directives;
}

std::map<std::string, std::string> service_settings(const std::string& unit) {
    std::map<std::string, std::string> settings;
    for (auto& [key, value] : service_directives(unit)) settings[key] = value;
    return settings;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view w : util::split_whitespace(text)) out.emplace_back(w);
    return out;
}

std::vector<std::string> with_options(std::vector<std::string> argv,
                                      const std::map<std::string, std::string>& values) {
    for (const auto& [option, value] : values) {
        auto at = std::find(argv.begin(), argv.end(), option);
        if (at != argv.end() && at + 1 != argv.end()) {
            *(at + 1) = value;
        } else {
            argv.insert(argv.end(), {option, value});
        }
    }
    return argv;
}

}  // namespace plumo::contrib
