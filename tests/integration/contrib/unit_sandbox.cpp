#include "unit_sandbox.hpp"

#include <pwd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "support.hpp"
#include "util/text.hpp"

namespace plumo::contrib {
namespace {

const std::string SANDBOX_SCRIPT = PLUMO_SOURCE_DIR "/scripts/unit-sandbox.sh";

// What the directives ask for, as far as the sandbox rebuilds it; systemd's defaults to begin.
struct Confinement {
    std::string protect_system = "no";  // "no", "yes", "full" or "strict"
    bool home_read_only = false;
    std::vector<std::string> read_write_paths;
    bool private_tmp = false;
    bool private_devices = false;
    bool kernel_tunables = false;
    bool control_groups = false;
    bool own_hostname = false;
    std::optional<std::string> hidepid;
    bool pid_subset = false;
    std::optional<std::vector<std::string>> capabilities;  // none: the full set
    std::string umask = "0022";
    std::string working_directory = "/";
    std::string user = "root";
};

std::optional<bool> boolean(const std::string& v) {
    if (v == "yes" || v == "true" || v == "on" || v == "1") return true;
    if (v == "no" || v == "false" || v == "off" || v == "0") return false;
    return std::nullopt;
}

// Takes one directive's value into the confinement; false when the sandbox cannot rebuild it.
using Reader = std::function<bool(Confinement&, const std::string&)>;

Reader flag(bool Confinement::*field) {
    return [field](Confinement& c, const std::string& v) {
        std::optional<bool> b = boolean(v);
        if (b) c.*field = *b;
        return b.has_value();
    };
}

Reader text(std::string Confinement::*field) {
    return [field](Confinement& c, const std::string& v) {
        c.*field = v;
        return true;
    };
}

bool read_protect_system(Confinement& c, const std::string& v) {
    std::optional<bool> b = boolean(v);
    if (v == "strict" || v == "full") {
        c.protect_system = v;
    } else if (b) {
        c.protect_system = *b ? "yes" : "no";
    }
    return v == "strict" || v == "full" || b.has_value();
}

// "yes" and "tmpfs" would hide /root/.ssh, which the service reads: not rebuilt.
bool read_protect_home(Confinement& c, const std::string& v) {
    c.home_read_only = v == "read-only";
    return v == "read-only" || boolean(v) == false;
}

bool read_read_write_paths(Confinement& c, const std::string& v) {
    for (const std::string& path : words(v)) {
        if (path.starts_with("+")) return false;  // relative to RootDirectory=, not used here
        c.read_write_paths.push_back(path);
    }
    return true;
}

bool read_protect_proc(Confinement& c, const std::string& v) {
    if (v == "default") {
        c.hidepid.reset();
        return true;
    }
    if (v != "noaccess" && v != "invisible" && v != "ptraceable") return false;
    c.hidepid = v;
    return true;
}

bool read_proc_subset(Confinement& c, const std::string& v) {
    c.pid_subset = v == "pid";
    return v == "pid" || v == "all";
}

// Lines merge by OR; an empty one empties the set. The "~" form (all but) is not rebuilt.
bool read_capabilities(Confinement& c, const std::string& v) {
    if (v.starts_with("~")) return false;
    if (!c.capabilities || v.empty()) c.capabilities.emplace();
    for (const std::string& capability : words(v)) c.capabilities->push_back(capability);
    return true;
}

// Always as the directive asks, whatever its value: bwrap runs every command with
// no_new_privs set and in a mount namespace of its own, which is at least what they ask for.
bool always(Confinement&, const std::string& v) {
    return boolean(v).has_value();
}

// The directives the sandbox rebuilds, with their meaning in systemd 252's systemd.exec(5).
const std::map<std::string, Reader>& rebuilt() {
    static const std::map<std::string, Reader> readers = {
        {"ProtectSystem", read_protect_system},
        {"ProtectHome", read_protect_home},
        {"ReadWritePaths", read_read_write_paths},
        {"PrivateTmp", flag(&Confinement::private_tmp)},
        {"PrivateDevices", flag(&Confinement::private_devices)},
        {"ProtectKernelTunables", flag(&Confinement::kernel_tunables)},
        {"ProtectControlGroups", flag(&Confinement::control_groups)},
        {"ProtectHostname", flag(&Confinement::own_hostname)},
        {"ProtectProc", read_protect_proc},
        {"ProcSubset", read_proc_subset},
        {"CapabilityBoundingSet", read_capabilities},
        {"UMask", text(&Confinement::umask)},
        {"WorkingDirectory", text(&Confinement::working_directory)},
        {"User", text(&Confinement::user)},
        {"NoNewPrivileges", always},
        {"PrivateMounts", always},
    };
    return readers;
}

// Enforced by systemd alone, with seccomp filters (and, for the kernel and clock ones, a few
// paths such as /proc/kmsg and /usr/lib/modules, and capabilities the bounding set drops
// anyway) that the sandbox does not rebuild: it runs the command with every system call,
// address family and namespace allowed.
const std::set<std::string> SYSTEMD_ONLY = {
    "SystemCallFilter",       "SystemCallErrorNumber",   "SystemCallArchitectures",
    "MemoryDenyWriteExecute", "RestrictAddressFamilies", "RestrictNamespaces",
    "RestrictRealtime",       "RestrictSUIDSGID",        "LockPersonality",
    "ProtectClock",           "ProtectKernelModules",    "ProtectKernelLogs",
};

// How and when the service runs, not what it may touch; ExecStart= is the caller's command,
// with the options of EnvironmentFile= and the credentials directory of LoadCredential= (a
// directory only the service reads) given by the caller (see exec_start).
const std::set<std::string> NOT_CONFINEMENT = {
    "Type",        "ExecStart",    "Restart",     "RestartSec",      "RestartPreventExitStatus",
    "LimitNOFILE", "NotifyAccess", "WatchdogSec", "EnvironmentFile", "LoadCredential",
};

std::string read_confinement(const std::vector<Directive>& service, Confinement& c) {
    for (const auto& [key, value] : service) {
        if (SYSTEMD_ONLY.contains(key) || NOT_CONFINEMENT.contains(key)) continue;
        auto reader = rebuilt().find(key);
        if (reader == rebuilt().end()) {
            return "the sandbox does not know " + key + "=: teach unit_sandbox.cpp to " +
                   "rebuild it, or name it there as enforced by systemd alone";
        }
        if (!reader->second(c, value)) return "the sandbox cannot rebuild " + key + "=" + value;
    }
    return {};
}

void add(std::vector<std::string>& argv, std::initializer_list<std::string> args) {
    argv.insert(argv.end(), args);
}

// bwrap's arguments, in the order systemd sets the namespace up: the read-only parts, the API
// file systems, the writable exceptions, the private directories; then the process.
std::vector<std::string> bwrap_arguments(const Confinement& c, const std::filesystem::path& proc) {
    std::vector<std::string> a;
    if (c.protect_system == "strict") {
        add(a, {"--ro-bind", "/", "/"});
    } else {
        add(a, {"--bind", "/", "/"});
        if (c.protect_system != "no") {
            for (const char* dir : {"/usr", "/boot", "/efi"}) add(a, {"--ro-bind-try", dir, dir});
        }
        if (c.protect_system == "full") add(a, {"--ro-bind", "/etc", "/etc"});
    }
    if (c.home_read_only) {
        for (const char* dir : {"/home", "/root", "/run/user"}) add(a, {"--ro-bind-try", dir, dir});
    }
    // /dev, /proc and /sys are spared by ProtectSystem=; their own directives protect them.
    if (c.private_devices) {
        add(a, {"--dev", "/dev"});
    } else {
        add(a, {"--dev-bind", "/dev", "/dev"});
    }
    add(a, {"--bind", proc.string(), "/proc"});
    add(a, {"--bind", "/sys", "/sys"});
    if (c.kernel_tunables) {
        // ProcSubset=pid leaves no /proc/sys to protect.
        add(a,
            {"--ro-bind-try", (proc / "sys").string(), "/proc/sys", "--ro-bind", "/sys", "/sys"});
    }
    if (c.control_groups) add(a, {"--ro-bind", "/sys/fs/cgroup", "/sys/fs/cgroup"});
    for (const std::string& path : c.read_write_paths) {
        // A leading "-": ignored when missing.
        if (path.starts_with("-")) {
            add(a, {"--bind-try", path.substr(1), path.substr(1)});
        } else {
            add(a, {"--bind", path, path});
        }
    }
    if (c.private_tmp) add(a, {"--tmpfs", "/tmp", "--tmpfs", "/var/tmp"});
    if (c.own_hostname) add(a, {"--unshare-uts"});
    if (c.capabilities) {
        add(a, {"--cap-drop", "ALL"});
        for (const std::string& capability : *c.capabilities) add(a, {"--cap-add", capability});
    }
    // The environment systemd gives a service: its search path, and with User= the user's
    // home, names and shell.
    add(a, {"--clearenv", "--setenv", "PATH",
            std::string(util::trim_whitespace(
                plumo::testing::run_process({"systemd-path", "search-binaries-default"}).out))});
    if (const passwd* pw = ::getpwnam(c.user.c_str())) {
        add(a, {"--setenv", "HOME", pw->pw_dir, "--setenv", "USER", c.user, "--setenv", "LOGNAME",
                c.user, "--setenv", "SHELL", pw->pw_shell});
    }
    add(a, {"--chdir", c.working_directory});
    return a;
}

}  // namespace

UnitSandbox unit_sandbox(const std::vector<Directive>& service, const std::vector<HostPath>& host,
                         const std::filesystem::path& scratch,
                         const std::vector<std::string>& command) {
    Confinement c;
    if (std::string error = read_confinement(service, c); !error.empty()) return {{}, error};
    const std::filesystem::path proc = scratch / "proc";
    std::filesystem::create_directories(proc);
    std::string proc_options;
    if (c.hidepid) proc_options = "hidepid=" + *c.hidepid;
    if (c.pid_subset) proc_options += std::string(proc_options.empty() ? "" : ",") + "subset=pid";

    std::vector<std::string> argv = {"bash", SANDBOX_SCRIPT};
    for (const HostPath& h : host) add(argv, {"--host", h.source.string(), h.path});
    add(argv, {"--proc", proc.string(), proc_options, "--umask", c.umask, "--"});
    for (std::string& arg : bwrap_arguments(c, proc)) argv.push_back(std::move(arg));
    add(argv, {"--"});
    argv.insert(argv.end(), command.begin(), command.end());
    return {argv, {}};
}

}  // namespace plumo::contrib
