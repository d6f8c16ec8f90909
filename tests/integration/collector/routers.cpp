#include "routers.hpp"

namespace plumo::collector::libvirt::testing {

using namespace std::chrono_literals;
using plumo::testing::read_file;
using plumo::testing::write_file;

Routers& Routers::get() {
    static Routers routers;
    return routers;
}

pkg::ssh::Params Routers::ssh() const {
    return {.port = server_->port(),
            .user = "root",
            .key_path = path("id_ed25519"),
            .known_hosts_path = path("known_hosts"),
            .connect_timeout = 2s,
            .total_timeout = 5s};
}

std::vector<std::string> Routers::take_calls() const {
    std::vector<std::string> calls;
    if (!std::filesystem::exists(path("calls"))) return calls;
    std::string all = read_file(path("calls"));
    std::filesystem::remove(path("calls"));
    for (size_t start = 0, end; (end = all.find('\n', start)) != all.npos; start = end + 1) {
        calls.push_back(all.substr(start, end - start));
    }
    return calls;
}

void Routers::install(const std::filesystem::path& file, const std::string& script) {
    write_file(file, script);
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
}

Routers::Routers() {
    std::string key = plumo::testing::make_key(path("id_ed25519"), "ed25519");
    server_ = std::make_unique<plumo::testing::SshServer>(
        dir_.path() / "sshd", key,
        std::vector<std::string>{"ListenAddress 127.0.0.2", "ListenAddress 127.0.0.4"});
    std::string scanned = server_->scan_host_keys();
    std::string known;
    for (const char* addr : {"127.0.0.1", "127.0.0.2", "127.0.0.4"}) {
        std::string lines = scanned;
        const std::string host = "[" + std::string(addr) + "]";
        for (size_t at = 0; (at = lines.find("[127.0.0.1]", at)) != lines.npos;) {
            lines.replace(at, 11, host);
            at += host.size();
        }
        known += lines;
    }
    write_file(path("known_hosts"), known);

    // sshd gives remote commands dir/sshd/home as /root: this is the fixed script path.
    install(dir_.path() / "sshd" / "home" / "get_static_nat_traffic",
            "#!/bin/sh\n"
            "set -- $SSH_CONNECTION\n"
            "case \"$3\" in\n"
            "  127.0.0.1) printf '02:00:00:00:00:01 100 200\\nshared 1 2\\n' ;;\n"
            "  127.0.0.2) printf 'shared 3 4\\nnot found addr 10.0.0.9\\n"
            "02:00:00:00:00:0a 12kB 7\\n02:00:00:00:00:09 5 6\\n' ;;\n"
            "  *) exit 1 ;;\n"
            "esac\n");
    install(helper(),
            "#!/bin/bash\n"
            "echo \"$*\" >> '" +
                path("calls") +
                "'\n"
                "case \"$1 $2\" in\n"
                "  'getLinkLocalAddr r-1-VM'|'getLinkLocalAddr r-7-VM') printf '  127.0.0.1 "
                "\\n' ;;\n"
                "  'getLinkLocalAddr r-2-VM') echo 127.0.0.2 ;;\n"
                "  'getLinkLocalAddr r-3-VM') echo 'no such router' >&2; exit 1 ;;\n"
                "  'getLinkLocalAddr r-4-VM') echo 127.0.0.3 ;;\n"
                "  'getLinkLocalAddr r-5-VM') echo 127.0.0.4 ;;\n"
                "  'getNic i-web01') printf 'tap-web01-0 02:00:00:00:00:01\\n"
                "tap-web01-1 02:00:00:00:00:02\\n' ;;\n"
                "  'getNic i-db02') ;;\n"
                "  *) echo \"unexpected call: $*\" >&2; exit 3 ;;\n"
                "esac\n");
}

}  // namespace plumo::collector::libvirt::testing
