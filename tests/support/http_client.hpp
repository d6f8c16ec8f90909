#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plumo::testing {

// The protocols of the listener: in clear text HTTP/1.1 and HTTP/2 with prior knowledge;
// under TLS HTTP/1.1 and HTTP/2, each asked for by ALPN.
enum class Proto { http1, h2c, https1, h2 };

inline const char* name(Proto p) {
    switch (p) {
        case Proto::http1:
            return "HTTP/1.1";
        case Proto::h2c:
            return "h2c";
        case Proto::https1:
            return "HTTPS/1.1";
        case Proto::h2:
            return "h2";
    }
    return "?";
}

inline bool is_tls(Proto p) {
    return p == Proto::https1 || p == Proto::h2;
}

struct Reply {
    int curl_status = -1;  // 0 when a whole response came back
    int status = 0;        // whatever status line arrived, even when curl failed later
    std::string version;   // of that status line: "HTTP/1.1", "HTTP/2"...
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // what curl said went wrong (-sS), empty when nothing did
};

// One request with curl, one URL per call (curl 7.88 cannot reuse an h2c prior-knowledge
// connection). HEAD goes through -I; POST sends a small body. `extra_args` come last, so a
// later --max-time overrides the default; --interface ADDR picks the local address, --cacert,
// --cert, --key and -u the TLS and basic-auth credentials.
Reply fetch(uint16_t port, const std::string& path, Proto proto, const std::string& method = "GET",
            const std::vector<std::string>& extra_args = {}, const std::string& host = "127.0.0.1");

}  // namespace plumo::testing
