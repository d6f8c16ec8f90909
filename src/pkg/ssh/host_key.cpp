#include "pkg/ssh/host_key.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "pkg/ssh/handles.hpp"
#include "pkg/ssh/library.hpp"

namespace plumo::pkg::ssh {
namespace {

using errors::GeneralCause;

// Without the key's type the check compares against the host's first entry of any type, so
// a host listed with several key types would read as changed.
int known_host_key_type(int hostkey_type) {
    switch (hostkey_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA:
            return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS:
            return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
            return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519:
            return LIBSSH2_KNOWNHOST_KEY_ED25519;
        default:
            return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

// Loads the file line by line rather than with libssh2_knownhost_readfile, which stops at
// the first line it cannot parse (a key type it does not know, a marker) and so would hide
// every entry after it. Such lines are skipped; CRLF endings are accepted.
errors::Result<void, GeneralCause> load(LIBSSH2_KNOWNHOSTS* hosts, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        int err = errno;
        return GeneralCause::plain("cannot read known hosts file " + path + ": " +
                                   std::strerror(err));
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        line.push_back('\n');
        libssh2_knownhost_readline(hosts, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
    return {};
}

}  // namespace

errors::Result<void, GeneralCause> check_host_key(LIBSSH2_SESSION* session, const std::string& host,
                                                  uint16_t port, const std::string& path) {
    size_t key_length = 0;
    int key_type = 0;
    const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
    if (key == nullptr) return library_cause(session);

    KnownHostsPtr hosts(libssh2_knownhost_init(session));
    if (!hosts) return library_cause(session);
    if (auto loaded = load(hosts.get(), path); !loaded) return loaded;

    int type_mask =
        LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | known_host_key_type(key_type);
    int rc = libssh2_knownhost_checkp(hosts.get(), host.c_str(), port, key, key_length, type_mask,
                                      nullptr);
    std::string who = "host key of " + host + ":" + std::to_string(port);
    switch (rc) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH:
            return {};
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
            return GeneralCause::plain(who + " differs from the one in " + path +
                                       " (host key changed)");
        case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
            return GeneralCause::plain(who + " is not in " + path + " (unknown host)");
        default:
            return library_cause(session);
    }
}

}  // namespace plumo::pkg::ssh
