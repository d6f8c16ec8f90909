#include "collector/libvirt/traffic_document.hpp"

#include <cmath>

#include "collector/libvirt/traffic_catalogue.hpp"
#include "util/number.hpp"

namespace plumo::collector::libvirt::traffic {

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    util::ShortestDigits d = util::shortest_digits(value);
    if (d.negative) out += '-';
    if (d.digits == "0") {
        out += "0.0";
        return;
    }
    const int n = static_cast<int>(d.digits.size());
    const double magnitude = std::fabs(value);
    if (magnitude >= 1 && magnitude < 1e16) {
        if (d.point >= n) {
            out += d.digits;
            out.append(static_cast<size_t>(d.point - n), '0');
            out += ".0";
        } else {
            out.append(d.digits, 0, static_cast<size_t>(d.point));
            out += '.';
            out.append(d.digits, static_cast<size_t>(d.point));
        }
    } else if (magnitude >= 1e-5 && magnitude < 1) {
        out += "0.";
        out.append(static_cast<size_t>(-d.point), '0');
        out += d.digits;
    } else {
        out += d.digits[0];
        if (n > 1) {
            out += '.';
            out.append(d.digits, 1);
        }
        out += 'e';
        out += std::to_string(d.point - 1);
    }
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

namespace {

// `{"key":value,...}` with the counters of `record` in catalogue order.
template <typename Record, size_t N>
void append_counters(std::string& out, const Record& record,
                     const std::array<Counter<Record>, N>& counters) {
    out += '{';
    for (size_t i = 0; i < N; ++i) {
        if (i > 0) out += ',';
        out += '"';
        out += counters[i].key;
        out += "\":";
        append_json_number(out, record.*counters[i].field);
    }
    out += '}';
}

void append_traffic(std::string& out, const Traffic& t) {
    out += "{\"mac\":";
    append_json_string(out, t.mac);
    out += ",\"device\":";
    append_json_string(out, t.device);
    out += ",\"nic_traffic\":";
    append_counters(out, t.nic_traffic, NIC_COUNTERS);
    out += ",\"snat_traffic\":";
    if (t.snat_traffic == nullptr) {
        out += "null";
    } else {
        append_counters(out, *t.snat_traffic, SNAT_COUNTERS);
    }
    out += '}';
}

}  // namespace

std::string serialize_report(std::string_view hostname, const std::vector<Domain>& domains) {
    std::string out = "{\"hostname\":";
    append_json_string(out, hostname);
    out += ",\"domains\":[";
    for (size_t i = 0; i < domains.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"name\":";
        append_json_string(out, domains[i].name);
        out += ",\"traffics\":[";
        for (size_t k = 0; k < domains[i].traffics.size(); ++k) {
            if (k > 0) out += ',';
            append_traffic(out, domains[i].traffics[k]);
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace plumo::collector::libvirt::traffic
