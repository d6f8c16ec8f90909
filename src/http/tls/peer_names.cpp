#include "http/tls/peer_names.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "util/c_handle.hpp"

namespace plumo::http::tls {
namespace {

std::string text_of(const ASN1_STRING* string) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
            static_cast<size_t>(ASN1_STRING_length(string))};
}

std::string dotted_quad(std::span<const unsigned char> b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

}  // namespace

std::optional<std::string> ip_text(std::span<const unsigned char> bytes) {
    if (bytes.size() == 4) return dotted_quad(bytes);
    if (bytes.size() != 16) return std::nullopt;
    constexpr std::array<unsigned char, 12> v4_mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(v4_mapped.begin(), v4_mapped.end(), bytes.begin())) {
        return dotted_quad(bytes.subspan(12));
    }
    std::array<unsigned, 8> groups{};
    for (size_t i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
    // The longest run of zero groups, if it is at least two long.
    int run_start = -1;
    int run_length = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > run_length && j - i >= 2) {
            run_start = i;
            run_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == run_start) {
            text += "::";
            i += run_length - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        std::array<char, 5> hex{};
        std::snprintf(hex.data(), hex.size(), "%x", groups[i]);
        text += hex.data();
    }
    return text;
}

std::vector<std::string> subject_alt_names(X509* certificate) {
    std::vector<std::string> found;
    util::CHandle<GENERAL_NAMES, GENERAL_NAMES_free> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return found;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        switch (name->type) {
            case GEN_DNS:
                found.push_back(text_of(name->d.dNSName));
                break;
            case GEN_EMAIL:
                found.push_back(text_of(name->d.rfc822Name));
                break;
            case GEN_URI:
                found.push_back(text_of(name->d.uniformResourceIdentifier));
                break;
            case GEN_IPADD: {
                const ASN1_OCTET_STRING* ip = name->d.iPAddress;
                auto text = ip_text(
                    {ASN1_STRING_get0_data(ip), static_cast<size_t>(ASN1_STRING_length(ip))});
                if (text) found.push_back(*text);
                break;
            }
            default:
                break;
        }
    }
    return found;
}

bool has_allowed_name(X509* certificate, const std::vector<std::string>& allowed) {
    std::vector<std::string> names = subject_alt_names(certificate);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    });
}

}  // namespace plumo::http::tls
