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

namespace {

// The value of `name`= in an environment file: the last assignment, its quotes taken off.
std::string environment_value(const std::string& file, const std::string& name) {
    std::string value;
    for (std::string_view raw : util::split_lines(file)) {
        std::string_view line = util::trim_whitespace(raw);
        if (!line.starts_with(name + "=")) continue;
        line.remove_prefix(name.size() + 1);
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
            line.back() == line.front()) {
            line = line.substr(1, line.size() - 2);
        }
        value = std::string(line);
    }
    return value;
}

}  // namespace

std::vector<std::string> exec_start(const std::string& unit, const std::string& defaults,
                                    const std::string& host, const std::string& credentials) {
    std::vector<std::string> argv;
    for (std::string word : words(service_settings(unit)["ExecStart"])) {
        if (word == "$ARGS" || word == "${ARGS}") {
            for (std::string& arg : words(environment_value(defaults, "ARGS"))) {
                argv.push_back(std::move(arg));
            }
            continue;
        }
        for (auto [specifier, value] : {std::pair{"%H", &host}, std::pair{"%d", &credentials}}) {
            for (size_t at; (at = word.find(specifier)) != std::string::npos;) {
                word.replace(at, 2, *value);
            }
        }
        argv.push_back(std::move(word));
    }
    return argv;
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
