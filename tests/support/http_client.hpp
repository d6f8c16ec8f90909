#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace plumo::testing {

// The two protocols of the listener: HTTP/1.1, and cleartext HTTP/2 with prior knowledge.
enum class Proto { http1, h2c };

inline const char* name(Proto p) {
    return p == Proto::http1 ? "HTTP/1.1" : "h2c";
}

struct Reply {
    int curl_status = -1;  // 0 when a whole response came back
    int status = 0;        // whatever status line arrived, even when curl failed later
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One request with curl, one URL per call (curl 7.88 cannot reuse an h2c prior-knowledge
// connection). HEAD goes through -I; POST sends a small body. `extra_args` come last, so a
// later --max-time overrides the default; --interface ADDR picks the local address.
Reply fetch(uint16_t port, const std::string& path, Proto proto, const std::string& method = "GET",
            const std::vector<std::string>& extra_args = {}, const std::string& host = "127.0.0.1");

}  // namespace plumo::testing
