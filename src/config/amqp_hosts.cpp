#include "config/amqp_hosts.hpp"

#include <algorithm>

#include "util/ip.hpp"
#include "util/text.hpp"

namespace plumo::config {
namespace {

util::Result<std::optional<uint16_t>, std::string> port_of(std::string_view entry,
                                                           std::string_view port) {
    auto number = util::parse_u16(port);
    if (!number) {
        return "the port of '" + std::string(entry) +
               "' is not a decimal port number from 0 to 65535";
    }
    return std::optional<uint16_t>(*number);
}

util::Result<AmqpHost, std::string> split_entry(std::string_view entry) {
    if (entry.starts_with('[')) {
        size_t close = entry.find(']');
        if (close == entry.npos || close == 1) {
            return "'" + std::string(entry) + "' is neither [IPv6] nor [IPv6]:port";
        }
        AmqpHost out{std::string(entry.substr(0, close + 1)), std::nullopt};
        std::string_view rest = entry.substr(close + 1);
        if (rest.empty()) return out;
        if (!rest.starts_with(':')) {
            return "'" + std::string(entry) + "' is neither [IPv6] nor [IPv6]:port";
        }
        auto port = port_of(entry, rest.substr(1));
        if (!port) return std::move(port).take_error();
        out.port = *port;
        return out;
    }
    size_t colons = static_cast<size_t>(std::count(entry.begin(), entry.end(), ':'));
    if (colons != 1) return AmqpHost{std::string(entry), std::nullopt};  // a name or bare IPv6
    size_t colon = entry.find(':');
    if (colon == 0) return "'" + std::string(entry) + "' has no host before its port";
    auto port = port_of(entry, entry.substr(colon + 1));
    if (!port) return std::move(port).take_error();
    return AmqpHost{std::string(entry.substr(0, colon)), *port};
}

}  // namespace

util::Result<std::vector<AmqpHost>, std::string> split_amqp_hosts(std::string_view text) {
    std::vector<std::string_view> entries = util::split(text, ',');
    std::vector<AmqpHost> hosts;
    for (std::string_view entry : entries) {
        if (entry.empty() && entries.size() > 1) return std::string("empty entry in the list");
        auto host = split_entry(entry);
        if (!host) return std::move(host).take_error();
        hosts.push_back(std::move(*host));
    }
    return hosts;
}

}  // namespace plumo::config
