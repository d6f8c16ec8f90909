// The reference host helper (contrib/vm_helper) against a private libvirtd: the program as the
// service runs it, both ways it reads a domain (the daemon's files at the system driver's paths,
// and libvirt itself at $LIBVIRT_DEFAULT_URI), and a router's neighbour entry in every state.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/shell/command.hpp"
#include "private_libvirtd.hpp"
#include "support.hpp"
#include "util/text.hpp"

namespace plumo::contrib {
namespace {

using namespace std::chrono_literals;
using plumo::testing::ProcessResult;
using plumo::testing::run_process;

const std::string HELPER = PLUMO_VM_HELPER;

// How a call finds the private daemon's domains.
enum class Way {
    // As on a host: qemu:///system, whose files the helper reads at /run/libvirt and
    // /etc/libvirt (the daemon's directories, bound there in a mount namespace of the call).
    files,
    // LIBVIRT_DEFAULT_URI names the daemon's TCP address: the helper asks libvirt.
    libvirt,
};

std::string way_name(Way way) {
    return way == Way::files ? "files" : "libvirt";
}

// The helper's command line for `way`; run from `cwd` with TMPDIR `tmp` when given.
std::string command(Way way, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd = {}, const std::filesystem::path& tmp = {}) {
    const PrivateLibvirtd& libvirtd = PrivateLibvirtd::get();
    std::string helper = util::shell_quote(HELPER);
    for (const std::string& a : args) helper += " " + util::shell_quote(a);
    std::string env = tmp.empty() ? "" : "TMPDIR=" + util::shell_quote(tmp.string()) + " ";
    std::string cd = cwd.empty() ? "" : "cd " + util::shell_quote(cwd.string()) + " && ";
    if (way == Way::libvirt) {
        return cd + env + "LIBVIRT_DEFAULT_URI=" + util::shell_quote(libvirtd.uri()) + " exec " +
               helper;
    }
    const std::string binds = "mount --bind " + util::shell_quote(libvirtd.run_dir().string()) +
                              " /run/libvirt && mount --bind " +
                              util::shell_quote(libvirtd.config_dir().string()) + " /etc/libvirt";
    return "exec unshare -m --propagation private bash -c " +
           util::shell_quote(binds + " && " + cd + "unset LIBVIRT_DEFAULT_URI && " + env + "exec " +
                             helper);
}

ProcessResult helper(Way way, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd = {}) {
    return run_process({"bash", "-c", command(way, args, cwd)}, {}, 60s);
}

// A veth pair whose first end holds 169.254.<octet>.1/24, removed with its neighbour entries.
class LinkLocalLink {
  public:
    LinkLocalLink(std::string name, int octet)
        : name_(std::move(name)), prefix_("169.254." + std::to_string(octet) + ".") {
        ip({"link", "add", name_, "type", "veth", "peer", "name", name_ + "p"});
        ip({"addr", "add", prefix_ + "1/24", "dev", name_});
        ip({"link", "set", name_, "up"});
        ip({"link", "set", name_ + "p", "up"});
    }
    ~LinkLocalLink() { run_process({"ip", "link", "del", name_}); }
    LinkLocalLink(const LinkLocalLink&) = delete;
    LinkLocalLink& operator=(const LinkLocalLink&) = delete;

    // Sets the entry for `address` to `mac` in `state` (permanent, reachable, ...).
    void neighbour(const std::string& address, const std::string& mac, const std::string& state) {
        ip({"neigh", "replace", address, "lladdr", mac, "dev", name_, "nud", state});
        set_.push_back(address);
    }
    // Removes every entry set, in whatever state (a flush leaves some states alone).
    void clear() {
        for (const std::string& a : set_) run_process({"ip", "neigh", "del", a, "dev", name_});
        set_.clear();
    }
    std::string address(int host) const { return prefix_ + std::to_string(host); }
    const std::string& failure() const { return failure_; }

  private:
    void ip(std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        ProcessResult r = run_process(args);
        if (r.exit_status != 0 && failure_.empty())
            failure_ = args[1] + " " + args[2] + ": " + r.err;
    }
    std::string name_, prefix_, failure_;
    std::vector<std::string> set_;
};

// On the program's private libvirtd: a paused tenant with two NICs, a shut-off one whose NIC
// has no host device, one whose name is full of shell syntax, and a paused router.
class HelperOnLibvirtd : public ::testing::TestWithParam<Way> {
  protected:
    // Once for the suites of both kinds of test.
    static void SetUpTestSuite() {
        if (started_) return;
        const PrivateLibvirtd& libvirtd = PrivateLibvirtd::get();
        ASSERT_EQ(libvirtd.failure(), "");
        const std::string tag = std::to_string(libvirtd.port());
        tap_a_ = "pl" + tag + "ha";
        tap_b_ = "pl" + tag + "hb";
        tap_c_ = "pl" + tag + "hc";
        ASSERT_EQ(
            libvirtd.define("i-kit01",
                            {{"02:00:4c:5e:30:01", tap_a_}, {"02:00:4c:5e:30:02", tap_b_}}, true),
            "");
        ASSERT_EQ(libvirtd.define("i-off01", {{"02:00:4c:5e:30:03", ""}}), "");
        ASSERT_EQ(libvirtd.define("i-off02", {{"02:00:4c:5e:30:05", "pl" + tag + "hd"}}), "");
        ASSERT_EQ(libvirtd.define(ODD_NAME, {{"02:00:4c:5e:30:04", tap_c_}}, true), "");
        ASSERT_EQ(
            libvirtd.define(
                ROUTER, {{"0e:00:a9:fe:30:11", "pl" + tag + "hr"}, {ROUTER_MAC, "pl" + tag + "hs"}},
                true),
            "");
        started_ = true;
    }

    void SetUp() override { ASSERT_TRUE(started_); }

    static constexpr const char* ODD_NAME = "i-o'dd \"$(touch pwned)\" `touch pwned2`;x";
    // Not named like a router: the other suites' services on this daemon would visit it.
    static constexpr const char* ROUTER = "v-kit-router";
    static constexpr const char* ROUTER_MAC = "0e:00:a9:fe:30:12";
    static inline bool started_ = false;
    static inline std::string tap_a_, tap_b_, tap_c_;
};

INSTANTIATE_TEST_SUITE_P(Ways, HelperOnLibvirtd, ::testing::Values(Way::files, Way::libvirt),
                         [](const auto& info) { return way_name(info.param); });

TEST_P(HelperOnLibvirtd, GetNicPrintsOneLinePerInterfaceInOrder) {
    ProcessResult r = helper(GetParam(), {"getNic", "i-kit01"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, tap_a_ + " 02:00:4c:5e:30:01\n" + tap_b_ + " 02:00:4c:5e:30:02\n");
    EXPECT_EQ(r.err, "");
}

// A domain that does not run has no host-side devices, also where its definition names one.
TEST_P(HelperOnLibvirtd, GetNicSkipsInterfacesWithoutHostDevice) {
    for (const char* name : {"i-off01", "i-off02"}) {
        ProcessResult r = helper(GetParam(), {"getNic", name});
        EXPECT_EQ(r.exit_status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, "") << name;
    }
}

TEST_P(HelperOnLibvirtd, NameWithShellSyntaxIsOneLiteralArgument) {
    plumo::testing::TempDir cwd;
    ProcessResult r = helper(GetParam(), {"getNic", ODD_NAME}, cwd.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, tap_c_ + " 02:00:4c:5e:30:04\n");
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST_P(HelperOnLibvirtd, UnknownVmFailsBothVerbsWithAMessage) {
    for (const char* name : {"i-nosuch", "../qemu/i-kit01", "i-\nx"}) {
        for (const char* verb : {"getNic", "getLinkLocalAddr"}) {
            SCOPED_TRACE(std::string(verb) + " " + util::quote(name));
            ProcessResult r = helper(GetParam(), {verb, name});
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("failed to get domain '"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
    }
}

// A paused guest without a neighbour entry has no agent and no lease either: every source is
// asked and the failure names them all.
TEST_P(HelperOnLibvirtd, GetLinkLocalAddrWithoutAnySourceFails) {
    ProcessResult r = helper(GetParam(), {"getLinkLocalAddr", "i-kit01"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    for (const char* part :
         {"vm_helper: getLinkLocalAddr \"i-kit01\": no link-local address; neighbours: no "
          "169.254.0.0/16 entry for 02:00:4c:5e:30:01, 02:00:4c:5e:30:02; agent: ",
          "; lease: "}) {
        EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
    }
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

// The router's address from the host's neighbour entry for one of its MACs, whatever state the
// entry is in; entries that resolved nothing, other MACs and other networks do not count.
TEST_P(HelperOnLibvirtd, GetLinkLocalAddrFindsTheRoutersNeighbourEntryInAnyState) {
    LinkLocalLink link("pl" + std::to_string(PrivateLibvirtd::get().port()) + "n",
                       200 + static_cast<int>(GetParam()));
    ASSERT_EQ(link.failure(), "");
    struct Case {
        std::string title;
        std::vector<std::pair<int, std::string>> entries;  // host part and state, router's MAC
        std::string expected;                              // empty: the helper fails
    };
    const std::vector<Case> cases = {
        {"permanent, as an operator adds it", {{2, "permanent"}}, link.address(2)},
        {"reachable", {{3, "reachable"}}, link.address(3)},
        {"stale, as a host leaves it after a while", {{4, "stale"}}, link.address(4)},
        {"delay", {{5, "delay"}}, link.address(5)},
        {"noarp", {{6, "noarp"}}, link.address(6)},
        {"reachable before stale", {{7, "stale"}, {8, "reachable"}}, link.address(8)},
        {"failed to resolve", {{9, "failed"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        link.clear();
        for (const auto& [host, state] : c.entries) {
            link.neighbour(link.address(host), ROUTER_MAC, state);
        }
        ASSERT_EQ(link.failure(), "");
        ProcessResult r = helper(GetParam(), {"getLinkLocalAddr", ROUTER});
        if (c.expected.empty()) {
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_NE(r.err.find("neighbours: no 169.254.0.0/16 entry for 0e:00:a9:fe:30:11, " +
                                 std::string(ROUTER_MAC)),
                      std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(r.out, c.expected + "\n");
        }
    }
    // Someone else's MAC at a link-local address, the router's MAC elsewhere: not the router.
    link.clear();
    link.neighbour(link.address(10), "0e:00:a9:fe:30:99", "reachable");
    link.neighbour("192.0.2.7", ROUTER_MAC, "reachable");
    ASSERT_EQ(link.failure(), "");
    ProcessResult r = helper(GetParam(), {"getLinkLocalAddr", ROUTER});
    EXPECT_EQ(r.exit_status, 1) << r.out;
}

TEST(Helper, BadCommandLinesAreUsageErrors) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"getNic"}, {"getNic", "a", "b"}, {"getIp", "i-kit01"}}) {
        std::vector<std::string> argv = {HELPER};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = run_process(argv);
        EXPECT_EQ(r.exit_status, 2) << util::quote(r.err);
        EXPECT_EQ(r.err, "usage: vm_helper getNic NAME | getLinkLocalAddr NAME\n");
        EXPECT_EQ(r.out, "");
    }
    ProcessResult empty = run_process({HELPER, "getNic", ""});
    EXPECT_EQ(empty.exit_status, 1);
    EXPECT_EQ(empty.err, "vm_helper: empty VM name\n");
}

// libvirtd stopped (its socket still accepts) for as long as this lives.
class FrozenLibvirtd {
  public:
    FrozenLibvirtd() { signal("freeze"); }
    ~FrozenLibvirtd() { signal("thaw"); }
    FrozenLibvirtd(const FrozenLibvirtd&) = delete;
    FrozenLibvirtd& operator=(const FrozenLibvirtd&) = delete;

  private:
    static void signal(const char* how) {
        run_process({"bash", PLUMO_SOURCE_DIR "/scripts/libvirtd.sh", how,
                     PrivateLibvirtd::get().run_dir().parent_path().string()});
    }
};

// A daemon that answers nothing: the helper's own bound ends the call well within the service's
// time-out, so that the service logs the helper's message rather than its own time-out. The
// files answer without the daemon.
TEST_F(HelperOnLibvirtd, FrozenDaemonFailsWithItsOwnMessageWellWithinTheServiceTimeOut) {
    FrozenLibvirtd frozen;
    plumo::testing::TempDir cwd, tmp;
    auto start = std::chrono::steady_clock::now();
    auto r = pkg::shell::run_command(
        command(Way::libvirt, {"getNic", "i-kit01"}, cwd.path(), tmp.path()),
        pkg::shell::COMMAND_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().as<errors::kind::RunCommand>()->cause.text,
              "vm_helper: getNic \"i-kit01\": libvirt did not answer within 20 s\n");
    EXPECT_LT(took, 25s);
    EXPECT_GT(took, 19s);
    auto files = pkg::shell::run_command(command(Way::files, {"getNic", "i-kit01"}), 10s);
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(files.value(), tap_a_ + " 02:00:4c:5e:30:01\n" + tap_b_ + " 02:00:4c:5e:30:02\n");
}

// At the service's time-out the whole process group is killed with SIGKILL, so no clean-up of
// the helper's can run: it must have nothing to clean up.
TEST_F(HelperOnLibvirtd, KilledByTheServiceItLeavesNoFileBehind) {
    FrozenLibvirtd frozen;
    plumo::testing::TempDir cwd, tmp;
    auto r = pkg::shell::run_command(
        command(Way::libvirt, {"getLinkLocalAddr", ROUTER}, cwd.path(), tmp.path()), 2s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().as<errors::kind::RunCommand>()->cause.text,
              "timed out after 2 s, killed with its process group");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace plumo::contrib
