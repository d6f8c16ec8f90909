// The reference host helper (contrib/vm_helper) against a private libvirtd, and its address
// parsing against a stand-in virsh.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

const std::string HELPER = PLUMO_SOURCE_DIR "/contrib/vm_helper";

// Runs the helper with extra environment settings ("NAME=value", or "-NAME" to unset).
ProcessResult helper(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                     const std::filesystem::path& cwd = {}) {
    std::vector<std::string> argv = {"env"};
    for (const std::string& e : env) {
        if (e.starts_with("-")) {
            argv.insert(argv.end(), {"-u", e.substr(1)});
        } else {
            argv.push_back(e);
        }
    }
    argv.insert(argv.end(), {"bash", HELPER});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, cwd, 60s);
}

// On the program's private libvirtd: a paused tenant with two NICs, a shut-off one whose NIC
// has no host device, and one whose name is full of shell syntax.
class HelperOnLibvirtd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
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
        ASSERT_EQ(libvirtd.define(ODD_NAME, {{"02:00:4c:5e:30:04", tap_c_}}), "");
        started_ = true;
    }

    void SetUp() override { ASSERT_TRUE(started_); }

    static std::vector<std::string> env() {
        return {"LIBVIRT_DEFAULT_URI=" + PrivateLibvirtd::get().uri()};
    }

    static constexpr const char* ODD_NAME = "i-o'dd \"$(touch pwned)\" `touch pwned2`;x";
    static inline bool started_ = false;
    static inline std::string tap_a_, tap_b_, tap_c_;
};

TEST_F(HelperOnLibvirtd, GetNicPrintsOneLinePerInterfaceInOrder) {
    ProcessResult r = helper({"getNic", "i-kit01"}, env());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, tap_a_ + " 02:00:4c:5e:30:01\n" + tap_b_ + " 02:00:4c:5e:30:02\n");
}

TEST_F(HelperOnLibvirtd, GetNicSkipsInterfacesWithoutHostDevice) {
    ProcessResult r = helper({"getNic", "i-off01"}, env());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(HelperOnLibvirtd, NameWithShellSyntaxIsOneLiteralArgument) {
    plumo::testing::TempDir cwd;
    ProcessResult r = helper({"getNic", ODD_NAME}, env(), cwd.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, tap_c_ + " 02:00:4c:5e:30:04\n");
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST_F(HelperOnLibvirtd, UnknownVmFailsBothVerbsWithAMessage) {
    for (const char* verb : {"getNic", "getLinkLocalAddr"}) {
        ProcessResult r = helper({verb, "i-nosuch"}, env());
        EXPECT_NE(r.exit_status, 0) << verb;
        EXPECT_EQ(r.out, "") << verb;
        EXPECT_NE(r.err.find("failed to get domain 'i-nosuch'"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

// A paused guest has no agent, no lease and no ARP entry: every source is asked and the
// failure names them all.
TEST_F(HelperOnLibvirtd, GetLinkLocalAddrWithoutAnySourceFails) {
    ProcessResult r = helper({"getLinkLocalAddr", "i-kit01"}, env());
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    for (const char* part : {"no link-local address", "agent: ", "arp: ", "lease: "}) {
        EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
    }
}

TEST(Helper, BadCommandLinesAreUsageErrors) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"getNic"}, {"getNic", "a", "b"}, {"getIp", "i-kit01"}}) {
        ProcessResult r = helper(args, {"PATH=/nonexistent:/usr/bin:/bin"});
        EXPECT_EQ(r.exit_status, 2) << util::quote(r.err);
        EXPECT_NE(r.err.find("usage: vm_helper"), std::string::npos);
    }
    ProcessResult empty = helper({"getNic", ""});
    EXPECT_EQ(empty.exit_status, 1);
    EXPECT_NE(empty.err.find("empty VM name"), std::string::npos);
}

// A stand-in virsh first in PATH: it records its arguments and answers each address source
// (or domiflist) from files written by the test.
class HelperOnFakeVirsh : public ::testing::Test {
  protected:
    void SetUp() override {
        plumo::testing::write_file(dir_.path() / "virsh", R"SH(#!/bin/bash
dir=$(dirname "$0")
(IFS=$'\x1f'; echo "$*") >>"$dir/calls"
what=domiflist prev=
for a; do [ "$prev" = --source ] && what=$a; prev=$a; done
[ -f "$dir/$what.deaf" ] && trap '' TERM
[ -f "$dir/$what.sleep" ] && sleep "$(cat "$dir/$what.sleep")"
[ -f "$dir/$what.out" ] && cat "$dir/$what.out"
[ -f "$dir/$what.err" ] && cat "$dir/$what.err" >&2
exit "$(cat "$dir/$what.rc" 2>/dev/null || echo 0)"
)SH");
        std::filesystem::permissions(dir_.path() / "virsh", std::filesystem::perms::owner_all);
    }

    // Sets what the stand-in prints for one source: rows under the table header, or a failure.
    void answer(const std::string& what, const std::string& rows) {
        plumo::testing::write_file(dir_.path() / (what + ".out"), HEADER + rows + "\n");
    }
    void fail(const std::string& what, const std::string& err) {
        plumo::testing::write_file(dir_.path() / (what + ".err"), err);
        plumo::testing::write_file(dir_.path() / (what + ".rc"), "1");
    }

    ProcessResult run(const std::string& verb, const std::string& name,
                      std::vector<std::string> env = {}) {
        env.push_back("PATH=" + dir_.path().string() + ":" + std::getenv("PATH"));
        return helper({verb, name}, env);
    }

    // Each call's arguments, separated by \x1f.
    std::vector<std::string> calls() {
        const std::string text = plumo::testing::read_file(dir_.path() / "calls");
        std::vector<std::string> lines;
        for (std::string_view line : util::split_lines(text)) lines.emplace_back(line);
        return lines;
    }

    static inline const std::string HEADER =
        " Name       MAC address          Protocol     Address\n"
        "-------------------------------------------------------------------------------\n";
    plumo::testing::TempDir dir_;
};

TEST_F(HelperOnFakeVirsh, LinkLocalAddressFromTheFirstSourceThatHasOne) {
    struct Case {
        std::string title;
        std::string agent, arp, lease;  // rows, or "!" + error text
        std::string expected;           // empty: the helper must fail
        size_t calls;
    };
    const std::string eth0 = " eth0       0e:00:a9:fe:01:17    ";
    const std::vector<Case> cases = {
        {"agent, beside loopback and IPv6",
         " lo         00:00:00:00:00:00    ipv4         127.0.0.1/8\n"
         " -          -                    ipv6         ::1/128\n" +
             eth0 +
             "ipv4         169.254.1.23/16\n -          -                    ipv6         "
             "fe80::c00:a9ff:fefe:117/64",
         "", "", "169.254.1.23\n", 1},
        {"second address of an interface",
         eth0 + "ipv4         10.1.1.5/24\n -          -                    ipv4         "
                "169.254.0.9/16",
         "", "", "169.254.0.9\n", 1},
        {"agent fails, arp has it", "!error: Guest agent is not responding",
         " vnet3      0e:00:a9:fe:01:17    ipv4         169.254.3.2/0", "", "169.254.3.2\n", 2},
        {"only the lease has it", eth0 + "ipv4         10.1.1.5/24", "",
         " vnet3      0e:00:a9:fe:01:17    ipv4         169.254.7.9/16", "169.254.7.9\n", 3},
        {"look-alikes are not link-local",
         eth0 + "ipv4         169.254.300.1/16\n" + eth0 + "ipv4         169.2540.1.1/16\n" + eth0 +
             "ipv4         1169.254.1.1/16\n" + eth0 + "ipv4         169.254.1/16\n" + eth0 +
             "ipv6         169.254.1.1/16",
         "!error: internal error: wrong nlmsg len", "", "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::filesystem::remove_all(dir_.path() / "calls");
        for (const auto& [what, rows] :
             {std::pair{"agent", c.agent}, {"arp", c.arp}, {"lease", c.lease}}) {
            for (const char* ext : {".out", ".err", ".rc"}) {
                std::filesystem::remove(dir_.path() / (std::string(what) + ext));
            }
            if (rows.starts_with("!")) {
                fail(what, rows.substr(1) + "\n");
            } else {
                answer(what, rows);
            }
        }
        ProcessResult r = run("getLinkLocalAddr", "r-7-VM");
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.exit_status == 0, !c.expected.empty()) << r.err;
        EXPECT_EQ(calls().size(), c.calls);
        if (c.expected.empty()) {
            EXPECT_NE(r.err.find("getLinkLocalAddr \"r-7-VM\": no link-local address"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("arp: error: internal error: wrong nlmsg len"), std::string::npos)
                << r.err;
        }
    }
}

TEST_F(HelperOnFakeVirsh, AsksTheConfiguredLibvirtForTheNamedDomain) {
    answer("agent", " eth0       0e:00:a9:fe:01:17    ipv4         169.254.1.23/16");
    ASSERT_EQ(run("getLinkLocalAddr", "r-7 VM", {"-LIBVIRT_DEFAULT_URI"}).exit_status, 0);
    ASSERT_EQ(
        run("getLinkLocalAddr", "--help", {"LIBVIRT_DEFAULT_URI=test:///default"}).exit_status, 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"-c\x1fqemu:///system\x1f"
                                                 "domifaddr\x1f--domain\x1fr-7 VM\x1f--source\x1f"
                                                 "agent",
                                                 "-c\x1ftest:///default\x1f"
                                                 "domifaddr\x1f--domain\x1f--help\x1f--source\x1f"
                                                 "agent"}));
}

// A hung source is cut off, so that the others still get their turn within the exporter's
// 30 s limit for a helper.
TEST_F(HelperOnFakeVirsh, HungSourceIsCutOff) {
    plumo::testing::write_file(dir_.path() / "agent.sleep", "60");
    answer("arp", " vnet3      0e:00:a9:fe:01:17    ipv4         169.254.3.2/0");
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run("getLinkLocalAddr", "r-7-VM");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "169.254.3.2\n");
}

// The helper as the service runs it: through run_command, from `cwd`, with its temporary
// directory in `tmp`.
std::string service_command(const std::filesystem::path& fake_virsh_dir,
                            const std::filesystem::path& cwd, const std::filesystem::path& tmp) {
    return "cd " + util::shell_quote(cwd.string()) +
           " && TMPDIR=" + util::shell_quote(tmp.string()) +
           " PATH=" + util::shell_quote(fake_virsh_dir.string()) + ":\"$PATH\" exec bash " +
           util::shell_quote(HELPER) + " getLinkLocalAddr r-7-VM";
}

// Every source hanging, deaf to SIGTERM: the helper's own waits still end well within the
// service's time-out, so the service logs the helper's message naming each source rather
// than its own time-out.
TEST_F(HelperOnFakeVirsh, EverySourceHangingFailsWithItsOwnMessageWellWithinTheServiceTimeOut) {
    for (const char* source : {"agent", "arp", "lease"}) {
        plumo::testing::write_file(dir_.path() / (std::string(source) + ".sleep"), "60");
        plumo::testing::write_file(dir_.path() / (std::string(source) + ".deaf"), "");
    }
    plumo::testing::TempDir cwd, tmp;
    auto start = std::chrono::steady_clock::now();
    auto r = pkg::shell::run_command(service_command(dir_.path(), cwd.path(), tmp.path()),
                                     pkg::shell::COMMAND_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().as<errors::kind::RunCommand>()->cause.text,
              "vm_helper: getLinkLocalAddr \"r-7-VM\": no link-local address; agent: virsh "
              "domifaddr timed out after 6 s; arp: virsh domifaddr timed out after 6 s; lease: "
              "virsh domifaddr timed out after 6 s\n");
    EXPECT_LT(took, 25s);  // 3 x (6 s, then 1 s to the kill)
    EXPECT_EQ(calls().size(), 3u);
}

// At the service's time-out the whole process group is killed with SIGKILL, so no clean-up of
// the helper's can run: it must have nothing to clean up.
TEST_F(HelperOnFakeVirsh, KilledByTheServiceItLeavesNoFileBehind) {
    plumo::testing::write_file(dir_.path() / "agent.sleep", "60");
    plumo::testing::TempDir cwd, tmp;
    auto r = pkg::shell::run_command(service_command(dir_.path(), cwd.path(), tmp.path()), 2s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().as<errors::kind::RunCommand>()->cause.text,
              "timed out after 2 s, killed with its process group");
    EXPECT_EQ(calls().size(), 1u);  // killed while virsh was asked
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST_F(HelperOnFakeVirsh, GetNicRefusesOutputItDoesNotUnderstand) {
    const std::string header =
        " Interface   Type       Source   Model     MAC\n"
        "-------------------------------------------------------\n";
    struct Case {
        std::string title, out;
        int status;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no interfaces", header + "\n", 0, ""},
        {"several spaces and tabs", header + " vnet0 \t ethernet  -  virtio\t02:00:4c:5e:00:07  \n",
         0, "vnet0 02:00:4c:5e:00:07\n"},
        {"no header", " vnet0   ethernet   -   virtio   02:00:4c:5e:00:07\n", 1, ""},
        {"not a MAC in the last column",
         header + " vnet0   ethernet   -   virtio   02:00:4c:5e:00:07\n vnet1   bridge   br0   "
                  "virtio   -\n",
         1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        plumo::testing::write_file(dir_.path() / "domiflist.out", c.out);
        ProcessResult r = run("getNic", "i-web01");
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_EQ(r.out, c.expected);
        if (c.status != 0) {
            EXPECT_NE(r.err.find("unexpected virsh domiflist"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace plumo::contrib
