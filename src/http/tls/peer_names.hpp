#pragma once

#include <openssl/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plumo::http::tls {

// The subject alternative names of a certificate that client_allowed_sans is matched
// against, each as text: DNS names, e-mail addresses and URIs as written in the certificate,
// IP addresses as ip_text writes them. Other kinds of name are left out.
std::vector<std::string> subject_alt_names(X509* certificate);

// An IP address SAN (4 or 16 bytes) as text: IPv4 and IPv4-mapped IPv6 addresses as a dotted
// quad; other IPv6 addresses in lower-case hex with the longest run (the first of equal
// runs) of two or more zero groups written "::". None for any other length.
std::optional<std::string> ip_text(std::span<const unsigned char> bytes);

// Whether one of the certificate's names is exactly one of `allowed`.
bool has_allowed_name(X509* certificate, const std::vector<std::string>& allowed);

}  // namespace plumo::http::tls
