// The .deb that cpack builds from this build tree: its contents, its control data, and a
// real dpkg installation into a throwaway root where the unit's paths must resolve and the
// service must start from them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "http_client.hpp"
#include "support.hpp"
#include "unit_file.hpp"
#include "util/text.hpp"

namespace plumo::contrib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plumo::testing::ProcessResult;
using plumo::testing::read_file;
using plumo::testing::run_process;

const std::string UNIT_PATH = "/lib/systemd/system/plumo-exporter.service";
const std::vector<std::string> PAGES = {"root.html", "notfound.html", "badgateway.html",
                                        "forbidden.html"};

class Package : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        out_ = new plumo::testing::TempDir();
        ProcessResult r =
            run_process({"cpack", "-G", "DEB", "--config", PLUMO_BINARY_DIR "/CPackConfig.cmake",
                         "-B", out_->path().string()},
                        PLUMO_BINARY_DIR, std::chrono::minutes(10));
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        for (const auto& entry : fs::directory_iterator(out_->path())) {
            if (entry.path().extension() == ".deb") deb_ = entry.path().string();
        }
        ASSERT_FALSE(deb_.empty()) << r.out;
    }

    static void TearDownTestSuite() {
        delete out_;
        out_ = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(deb_.empty()) << "no package was built"; }

    static ProcessResult dpkg_deb(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"dpkg-deb"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(deb_);
        return run_process(argv);
    }

    static inline plumo::testing::TempDir* out_ = nullptr;
    static inline std::string deb_;
};

TEST_F(Package, HoldsTheDeployTreeTheUnitAndTheReferenceHelper) {
    ProcessResult list = dpkg_deb({"-c"});
    ASSERT_EQ(list.exit_status, 0) << list.err;
    std::map<std::string, std::string> modes;  // path (without the leading ".") -> mode text
    for (std::string_view line : util::split_lines(list.out)) {
        std::vector<std::string> f = words(line);
        ASSERT_GE(f.size(), 6u) << line;
        EXPECT_EQ(f[1], "root/root") << line;
        std::string path = f[5].substr(1);
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        modes[path] = f[0];
    }
    std::map<std::string, std::string> expected = {
        {"/opt/plumo-exporter/bin/plumo-exporter", "-rwxr-xr-x"},
        {"/opt/plumo-exporter/logs", "drwxr-xr-x"},
        {UNIT_PATH, "-rw-r--r--"},
        {"/opt/exporter/bin/vm_helper", "-rwxr-xr-x"},
        {"/opt/plumo-exporter/contrib/grafana-dashboard.json", "-rw-r--r--"},
        {"/opt/plumo-exporter/contrib/prometheus-alerts.yml", "-rw-r--r--"},
        {"/etc/logrotate.d/plumo-exporter", "-rw-r--r--"},
        {"/usr/share/doc/plumo-exporter/README.md", "-rw-r--r--"},
        {"/usr/share/doc/plumo-exporter/copyright", "-rw-r--r--"},
        {"/usr/share/doc/plumo-exporter/changelog.gz", "-rw-r--r--"},
        {"/usr/share/man/man1/plumo-exporter.1.gz", "-rw-r--r--"},
        {"/usr/share/lintian/overrides/plumo-exporter", "-rw-r--r--"},
        {"/etc/default/plumo-exporter", "-rw-r--r--"},
    };
    for (const std::string& page : PAGES) {
        expected["/opt/plumo-exporter/static/" + page] = "-rw-r--r--";
    }
    for (const auto& [path, mode] : expected) {
        ASSERT_TRUE(modes.contains(path)) << path << " not in\n" << list.out;
        EXPECT_EQ(modes[path], mode) << path;
    }
}

TEST_F(Package, ControlNamesTheLibrariesTheBinaryNeeds) {
    ProcessResult info = dpkg_deb({"-I"});
    ASSERT_EQ(info.exit_status, 0) << info.err;
    for (const char* field : {"Package: plumo-exporter", "Architecture: amd64", "Section: net",
                              " postinst", " prerm", " postrm", " conffiles"}) {
        EXPECT_NE(info.out.find(field), std::string::npos) << field << " in\n" << info.out;
    }
    // The options file and the log's rotation are the operator's, kept across upgrades.
    ProcessResult listed = run_process({"dpkg-deb", "-I", deb_, "conffiles"});
    EXPECT_EQ(listed.out, "/etc/default/plumo-exporter\n/etc/logrotate.d/plumo-exporter\n");
    ProcessResult depends = run_process({"dpkg-deb", "-f", deb_, "Depends"});
    for (const char* lib : {"libc6", "libvirt0", "libssh2-1", "librabbitmq4", "libnghttp2-14"}) {
        EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " in " << depends.out;
    }
}

// Debian's own checks find no error in the package, and its manual page reads: the options
// of the help text with the README's meanings, and the exit statuses.
TEST_F(Package, IsLintianCleanAndItsManualPageReads) {
    ProcessResult lintian =
        run_process({"lintian", "--fail-on", "error", deb_}, {}, std::chrono::minutes(5));
    EXPECT_EQ(lintian.exit_status, 0) << lintian.out << lintian.err;
    EXPECT_EQ(lintian.out.find("\nE: "), std::string::npos) << lintian.out;

    plumo::testing::TempDir unpacked;
    ASSERT_EQ(run_process({"dpkg-deb", "-x", deb_, unpacked.path().string()}).exit_status, 0);
    ProcessResult man =
        run_process({"env", "MANWIDTH=400", "man", "-l",
                     (unpacked.path() / "usr/share/man/man1/plumo-exporter.1.gz").string()});
    ASSERT_EQ(man.exit_status, 0) << man.err;
    for (const char* text : {"PLUMO-EXPORTER(1)", "--listen_addr <LISTEN_ADDR>",
                             "(default: 0.0.0.0:9100)", "--amqp_passwd_file <AMQP_PASSWD_FILE>",
                             "--version", "EXIT STATUS", "/etc/default/plumo-exporter"}) {
        EXPECT_NE(man.out.find(text), std::string::npos) << text << " not in\n" << man.out;
    }
    EXPECT_EQ(man.err, "");
}

TEST_F(Package, InstallsWithDpkgAndTheUnitPathsResolve) {
    plumo::testing::TempDir root;
    const fs::path r = root.path();
    fs::create_directories(r / "var/lib/dpkg/updates");
    fs::create_directories(r / "var/lib/dpkg/info");
    plumo::testing::write_file(r / "var/lib/dpkg/status", "");
    // The root holds no libraries (the host's are used) and no shell for chrooted scripts.
    const std::vector<std::string> dpkg = {"dpkg", "--root=" + r.string(),
                                           "--log=" + (r / "dpkg.log").string(), "--force-depends",
                                           "--force-script-chrootless"};
    auto run_dpkg = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = dpkg;
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, {}, std::chrono::minutes(2));
    };
    ProcessResult install = run_dpkg({"-i", deb_});
    ASSERT_EQ(install.exit_status, 0) << install.out << install.err;

    const std::string unit = read_file(r / UNIT_PATH.substr(1));
    ASSERT_FALSE(unit.empty());
    std::map<std::string, std::string> s = service_settings(unit);
    // The options from the installed /etc/default file, the password file the package made
    // (empty, readable by root alone) as the credential, this host's name.
    const fs::path defaults = r / "etc/default/plumo-exporter";
    const fs::path credentials = r / "etc/plumo-exporter";
    EXPECT_EQ(s["EnvironmentFile"], "-/etc/default/plumo-exporter");
    EXPECT_EQ(s["LoadCredential"], "amqp_passwd:/etc/plumo-exporter/amqp_passwd");
    ASSERT_TRUE(fs::is_regular_file(defaults));
    ASSERT_TRUE(fs::is_regular_file(credentials / "amqp_passwd"));
    EXPECT_EQ(fs::status(credentials / "amqp_passwd").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(credentials / "amqp_passwd"), "");
    std::vector<std::string> exec =
        exec_start(unit, read_file(defaults), "host-1", credentials.string());
    ASSERT_FALSE(exec.empty()) << unit;
    const fs::path binary = r / exec[0].substr(1);
    const fs::path workdir = r / s["WorkingDirectory"].substr(1);
    EXPECT_EQ(s["User"], "root");
    EXPECT_EQ(s["Restart"], "on-failure");
    EXPECT_EQ(s["RestartPreventExitStatus"], "2");
    EXPECT_FALSE(s["RestartSec"].empty());
    ASSERT_TRUE(fs::is_regular_file(binary)) << exec[0];
    EXPECT_NE(fs::status(binary).permissions() & fs::perms::owner_exec, fs::perms::none);
    ASSERT_TRUE(fs::is_directory(workdir)) << s["WorkingDirectory"];
    EXPECT_TRUE(fs::is_directory(workdir / "../logs"));
    for (const std::string& page : PAGES)
        EXPECT_TRUE(fs::is_regular_file(workdir / "../static" / page)) << page;

    // The helper at the service's fixed path runs on the host's C library alone.
    const fs::path helper = r / "opt/exporter/bin/vm_helper";
    ProcessResult usage = run_process({helper.string()});
    EXPECT_EQ(usage.exit_status, 2) << usage.err;
    EXPECT_EQ(usage.err, "usage: vm_helper getNic NAME | getLinkLocalAddr NAME\n");

    // systemd checks the unit against the installed root, with the host's targets and slices
    // beside it: unknown settings, bad values and a missing or non-executable command all
    // show up in its output.
    for (const auto& entry : fs::directory_iterator("/lib/systemd/system")) {
        const std::string ext = entry.path().extension().string();
        if ((ext == ".target" || ext == ".slice") && entry.is_regular_file()) {
            fs::copy_file(entry.path(), r / "lib/systemd/system" / entry.path().filename(),
                          fs::copy_options::skip_existing);
        }
    }
    // Its Documentation= is checked with man, which finds the installed page.
    ProcessResult verify =
        run_process({"env", "MANPATH=" + (r / "usr/share/man").string(), "systemd-analyze",
                     "verify", "--root=" + r.string(), UNIT_PATH});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    EXPECT_EQ(verify.out + verify.err, "");

    // The unit's own command line, on a loopback port and with an unreachable broker, run from
    // the unit's working directory: it logs to ../logs and serves ../static.
    const uint16_t port = plumo::testing::free_port();
    std::vector<std::string> argv =
        with_options(exec, {{"--listen_addr", "127.0.0.1:" + std::to_string(port)},
                            {"--amqp_port", std::to_string(plumo::testing::free_port())}});
    argv[0] = binary.string();
    {
        ChildProcess service(argv, workdir);
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(plumo::testing::wait_for_port(port, 10s)) << "service did not listen";
        plumo::testing::Reply page = plumo::testing::fetch(port, "/", plumo::testing::Proto::http1);
        EXPECT_EQ(page.curl_status, 0);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, read_file(workdir / "../static/root.html"));
        EXPECT_EQ(plumo::testing::fetch(port, "/x", plumo::testing::Proto::http1).status, 404);
        EXPECT_TRUE(service.running());
    }
    EXPECT_NE(read_file(workdir / "../logs/exporter.log").find("Exporter Options: "),
              std::string::npos);

    // Purging takes the service's log with it and leaves nothing of the tree.
    ProcessResult purge = run_dpkg({"--purge", "plumo-exporter"});
    EXPECT_EQ(purge.exit_status, 0) << purge.out << purge.err;
    EXPECT_FALSE(fs::exists(r / "opt/plumo-exporter"));
    EXPECT_FALSE(fs::exists(helper));
    EXPECT_FALSE(fs::exists(r / UNIT_PATH.substr(1)));
    EXPECT_FALSE(fs::exists(credentials)) << "the password file outlived the purge";
}

}  // namespace
}  // namespace plumo::contrib
