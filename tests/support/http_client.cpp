#include "http_client.hpp"

#include <algorithm>
#include <cctype>

#include "support.hpp"

namespace plumo::testing {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "HTTP/1.1 200 OK\r\nName: value\r\n\r\nbody", as curl -i prints it.
void parse(const std::string& out, Reply& reply) {
    size_t head_end = out.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    std::string head = out.substr(0, head_end);
    reply.body = out.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    size_t space = status_line.find(' ');
    if (space != std::string::npos) {
        reply.version = status_line.substr(0, space);
        reply.status = std::stoi(status_line.substr(space + 1));
    }
    while (line_end != std::string::npos) {
        size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string line =
            head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t value = line.find_first_not_of(' ', colon + 1);
        reply.headers[lower(line.substr(0, colon))] =
            value == std::string::npos ? "" : line.substr(value);
    }
}

}  // namespace

Reply fetch(uint16_t port, const std::string& path, Proto proto, const std::string& method,
            const std::vector<std::string>& extra_args, const std::string& host) {
    std::vector<std::string> argv{"curl", "-sS", "-i", "--path-as-is", "--max-time", "10"};
    switch (proto) {
        case Proto::http1:
        case Proto::https1:
            argv.push_back("--http1.1");
            break;
        case Proto::h2c:
            argv.push_back("--http2-prior-knowledge");
            break;
        case Proto::h2:
            argv.push_back("--http2");
            break;
    }
    if (method == "HEAD") {
        argv.push_back("-I");
    } else if (method == "POST") {
        argv.insert(argv.end(), {"--data", "a=b"});
    } else if (method != "GET") {
        argv.insert(argv.end(), {"-X", method});
    }
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv.push_back((is_tls(proto) ? "https://" : "http://") + host + ":" + std::to_string(port) +
                   path);
    ProcessResult result = run_process(argv, {}, std::chrono::seconds(15));
    Reply reply;
    reply.curl_status = result.exit_status;
    reply.error = result.err;
    parse(result.out, reply);
    return reply;
}

}  // namespace plumo::testing
