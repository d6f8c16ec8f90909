// The reference host helper, installed as /opt/exporter/bin/vm_helper. The service runs it
// once per VM and pass, through bash:
//
//   vm_helper getNic NAME            one line "DEVICE MAC" per interface of the domain NAME
//                                    that has a host-side device, in the domain's order
//   vm_helper getLinkLocalAddr NAME  the domain's link-local (169.254.0.0/16) IPv4 address
//
// A call costs about what starting a program costs. For a running domain of qemu:///system it
// reads the daemon's own status file of the domain (/run/libvirt/qemu/NAME.xml, the live
// definition that libvirt keeps for every running domain) and the host's neighbour table;
// it asks libvirt itself (at $LIBVIRT_DEFAULT_URI when that is set) only for what those cannot
// answer. On any failure it prints one line on standard error and exits non-zero, and it ends
// within 20 s on its own, well inside the service's 30 s. NAME is only ever one argument and
// never reaches a shell.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain_xml.hpp"
#include "libvirt_client.hpp"
#include "link_local.hpp"
#include "neighbours.hpp"
#include "util/unique_fd.hpp"

namespace vm_helper {
namespace {

constexpr unsigned BOUND_SECONDS = 20;
// Where libvirtd's QEMU driver keeps the live definition of each running domain, and the
// definition of each defined one, named after the domain.
constexpr std::string_view STATUS_DIR = "/run/libvirt/qemu/";
constexpr std::string_view CONFIG_DIR = "/etc/libvirt/qemu/";
const std::string LIBVIRT_SILENT =
    "libvirt did not answer within " + std::to_string(BOUND_SECONDS) + " s";

// What the helper prints if its own time-out comes first; written by the SIGALRM handler.
char timeout_line[4096];
size_t timeout_length = 0;

void on_alarm(int) {
    (void)!::write(STDERR_FILENO, timeout_line, timeout_length);
    ::_exit(1);
}

// A control byte as \xHH, so that outside text cannot break the one line of a message.
void append_escaped(std::string& out, char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
        out += c;
        return;
    }
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[u >> 4];
    out += hex[u & 15];
}

// Outside text on one line: white space runs become one space, other control bytes \xHH.
std::string one_line(std::string_view text) {
    std::string out;
    bool space = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        append_escaped(out, c);
    }
    return out;
}

class Call {
  public:
    Call(std::string_view verb, std::string name) : verb_(verb), name_(std::move(name)) {
        for (const char c : name_) append_escaped(shown_, c);  // spaces kept, as named
    }

    const std::string& name() const { return name_; }

    // The line standard error gets for `why`.
    std::string line(std::string_view why) const {
        return "vm_helper: " + std::string(verb_) + " \"" + shown_ + "\": " + one_line(why) + "\n";
    }

    // What the time-out prints from now on.
    void waiting_for(std::string_view what) const {
        const std::string text = line(what);
        sigset_t alarm, old;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm, &old);
        timeout_length = std::min(text.size(), sizeof timeout_line);
        std::memcpy(timeout_line, text.data(), timeout_length);
        if (timeout_length == sizeof timeout_line) timeout_line[timeout_length - 1] = '\n';
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }

  private:
    std::string_view verb_;
    std::string name_;
    std::string shown_;
};

// Whether the domains are those of this host's system QEMU driver, whose files are read.
bool local_system_driver() {
    const char* uri = std::getenv("LIBVIRT_DEFAULT_URI");
    return !uri || !*uri || std::string_view(uri) == "qemu:///system";
}

// The whole file, or nothing with errno set.
std::optional<std::string> read_file(const std::string& path) {
    plumo::util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > (64u << 20)) {
            errno = EFBIG;
            return std::nullopt;
        }
    }
}

// Asks libvirt, opened on first use; read-only unless the guest agent is to be asked.
class Libvirt {
  public:
    explicit Libvirt(bool read_only) : read_only_(read_only) {}

    Result<LibvirtClient*> client() {
        if (!client_) {
            auto opened = LibvirtClient::open(read_only_);
            if (!opened.ok()) return opened.error();
            client_ = std::move(opened.value());
        }
        return client_.get();
    }

  private:
    bool read_only_;
    std::unique_ptr<LibvirtClient> client_;
};

// The domain as it is now: from its status file when it runs, from its definition when it is
// only defined, from libvirt when the files cannot tell.
Result<Definition> live_definition(const Call& call, Libvirt& libvirt) {
    const std::string& name = call.name();
    if (local_system_driver() && name.find('/') == std::string::npos) {
        std::optional<std::string> file = read_file(std::string(STATUS_DIR) + name + ".xml");
        if (!file && errno == ENOENT) file = read_file(std::string(CONFIG_DIR) + name + ".xml");
        if (file) {
            auto parsed = domain_definition(*file);
            if (parsed.ok()) return parsed;
            // A file this helper cannot read (another libvirt version, say): libvirt answers
            // instead.
        }
    }
    call.waiting_for(LIBVIRT_SILENT);
    auto client = libvirt.client();
    if (!client.ok()) return client.error();
    auto xml = client.value()->domain_xml(name);
    if (!xml.ok()) return xml.error();
    auto parsed = domain_definition(xml.value());
    if (!parsed.ok()) return Failure{"libvirt's definition of the domain: " + parsed.error().why};
    return parsed;
}

bool one_word(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
    });
}

Result<std::string> get_nic(const Call& call) {
    Libvirt libvirt(true);
    auto domain = live_definition(call, libvirt);
    if (!domain.ok()) return domain.error();
    std::string out;
    for (const Interface& i : domain.value().interfaces) {
        // An interface without a host-side device has no counters to read; a domain that does
        // not run has none, whatever its definition names.
        if (i.device.empty() || !domain.value().running) continue;
        if (!one_word(i.device) || !parse_mac(i.mac)) {
            return Failure{"unexpected interface in the domain's definition: device \"" + i.device +
                           "\", MAC \"" + i.mac + "\""};
        }
        out += i.device + " " + i.mac + "\n";
    }
    return out;
}

Result<std::string> get_link_local_addr(const Call& call) {
    Libvirt libvirt(false);
    auto domain = live_definition(call, libvirt);
    if (!domain.ok()) return domain.error();
    std::vector<Mac> macs;
    std::string listed;
    for (const Interface& i : domain.value().interfaces) {
        if (std::optional<Mac> mac = parse_mac(i.mac)) {
            macs.push_back(*mac);
            listed += (listed.empty() ? "" : ", ") + i.mac;
        }
    }
    // The host's neighbour entry for one of the domain's MACs, in whatever state it is; then
    // what the guest agent and the DHCP leases report.
    std::string tried = "no link-local address; neighbours: ";
    auto table = neighbour_table();
    if (!table.ok()) {
        tried += table.error().why;
    } else if (std::optional<std::string> found = link_local_neighbour(table.value(), macs)) {
        return *found + "\n";
    } else {
        tried += macs.empty() ? "the domain has no MAC address"
                              : "no 169.254.0.0/16 entry for " + listed;
    }
    for (const auto& [source, label] :
         {std::pair{AddressSource::agent, "agent"}, {AddressSource::lease, "lease"}}) {
        tried += std::string("; ") + label + ": ";
        call.waiting_for(tried + LIBVIRT_SILENT);
        auto client = libvirt.client();
        if (!client.ok()) {
            tried += client.error().why;
            continue;
        }
        auto report = client.value()->addresses(call.name(), source);
        if (!report.ok()) {
            tried += report.error().why;
        } else if (std::optional<std::string> found = first_link_local(report.value())) {
            return *found + "\n";
        } else {
            tried += "no 169.254.0.0/16 address";
        }
    }
    return Failure{tried};
}

int usage() {
    const std::string_view text = "usage: vm_helper getNic NAME | getLinkLocalAddr NAME\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return 2;
}

int fail(const std::string& line) {
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
}

bool write_all(std::string_view out) {
    while (!out.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace
}  // namespace vm_helper

int main(int argc, char** argv) {
    using namespace vm_helper;
    if (argc != 3) return usage();
    const std::string_view verb = argv[1];
    if (!*argv[2]) return fail("vm_helper: empty VM name\n");
    if (verb != "getNic" && verb != "getLinkLocalAddr") return usage();
    const Call call(verb, argv[2]);
    call.waiting_for("no answer within " + std::to_string(BOUND_SECONDS) + " s");
    struct sigaction on_time_out {};
    on_time_out.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &on_time_out, nullptr);
    ::alarm(BOUND_SECONDS);
    Result<std::string> out = verb == "getNic" ? get_nic(call) : get_link_local_addr(call);
    if (!out.ok()) return fail(call.line(out.error().why));
    if (!write_all(out.value()))
        return fail(call.line(std::string("cannot write the answer: ") + std::strerror(errno)));
    return 0;
}
