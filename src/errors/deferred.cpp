#include "errors/deferred.hpp"

namespace plumo::errors {

void Journal::warn(logging::Target target, std::string message) {
    records_.push_back(Warning{target, std::move(message)});
}

void Journal::error(Unraised error) {
    records_.push_back(std::move(error));
}

void Journal::replay() {
    std::vector<std::variant<Warning, Unraised>> records = std::exchange(records_, {});
    for (auto& record : records) {
        if (auto* warning = std::get_if<Warning>(&record)) {
            logging::warn(warning->target, warning->message);
        } else {
            std::get<Unraised>(std::move(record)).raise();
        }
    }
}

}  // namespace plumo::errors
