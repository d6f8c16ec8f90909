// The .deb that cpack builds from this build tree: its contents, its control data, and a
// real dpkg installation into a throwaway root where the unit's paths must resolve and the
// service must start from them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "support.hpp"
#include "util/text.hpp"

extern char** environ;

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

// The [Service] settings of a unit file, continuation lines joined; a repeated key keeps the
// last value.
std::map<std::string, std::string> service_settings(const std::string& unit) {
    std::map<std::string, std::string> settings;
    std::string section, logical;
    for (std::string_view raw : util::split_lines(unit)) {
        std::string line(util::trim_whitespace(raw));
        // systemd skips comments even between continued lines.
        if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
        if (line.empty() && logical.empty()) continue;
        if (!line.empty() && line.back() == '\\') {
            logical += line.substr(0, line.size() - 1) + " ";
            continue;
        }
        logical += line;
        if (logical.starts_with("[")) {
            section = logical;
        } else if (section == "[Service]") {
            auto eq = logical.find('=');
            if (eq != std::string::npos) settings[logical.substr(0, eq)] = logical.substr(eq + 1);
        }
        logical.clear();
    }
    return settings;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view w : util::split_whitespace(text)) out.emplace_back(w);
    return out;
}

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
        {"/opt/plumo-exporter/contrib/vm_helper", "-rwxr-xr-x"},
        {"/opt/plumo-exporter/contrib/grafana-dashboard.json", "-rw-r--r--"},
        {"/opt/plumo-exporter/contrib/prometheus-alerts.yml", "-rw-r--r--"},
        {"/etc/logrotate.d/plumo-exporter", "-rw-r--r--"},
        {"/usr/share/doc/plumo-exporter/README.md", "-rw-r--r--"},
    };
    for (const std::string& page : PAGES) {
        expected["/opt/plumo-exporter/static/" + page] = "-rw-r--r--";
    }
    for (const auto& [path, mode] : expected) {
        ASSERT_TRUE(modes.contains(path)) << path << " not in\n" << list.out;
        EXPECT_EQ(modes[path], mode) << path;
    }
    // The host's own helper path is never taken over by the package.
    for (const auto& [path, mode] : modes) EXPECT_FALSE(path.starts_with("/opt/exporter")) << path;
}

TEST_F(Package, ControlNamesTheLibrariesTheBinaryNeeds) {
    ProcessResult info = dpkg_deb({"-I"});
    ASSERT_EQ(info.exit_status, 0) << info.err;
    for (const char* field :
         {"Package: plumo-exporter", "Architecture: amd64", "Section: net",
          "Recommends: libvirt-clients", " postinst", " prerm", " postrm", " conffiles"}) {
        EXPECT_NE(info.out.find(field), std::string::npos) << field << " in\n" << info.out;
    }
    ProcessResult depends = run_process({"dpkg-deb", "-f", deb_, "Depends"});
    for (const char* lib : {"libc6", "libvirt0", "libssh2-1", "librabbitmq4", "libnghttp2-14"}) {
        EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " in " << depends.out;
    }
}

// A started service, ended by its PID.
class Service {
  public:
    Service(const std::vector<std::string>& argv, const fs::path& cwd) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Service() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    bool started() const { return pid_ > 0; }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
};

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
    std::vector<std::string> exec = words(s["ExecStart"]);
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
    ProcessResult verify =
        run_process({"systemd-analyze", "verify", "--root=" + r.string(), UNIT_PATH});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    EXPECT_EQ(verify.out + verify.err, "");

    // The unit's own command line, on a loopback port and with an unreachable broker, run from
    // the unit's working directory: it logs to ../logs and serves ../static.
    const uint16_t port = plumo::testing::free_port();
    std::vector<std::string> argv = {binary.string()};
    for (size_t i = 1; i < exec.size(); ++i) {
        argv.push_back(exec[i]);
        if (exec[i] == "--listen_addr" && i + 1 < exec.size()) {
            argv.push_back("127.0.0.1:" + std::to_string(port));
            ++i;
        } else if (exec[i] == "--amqp_port" && i + 1 < exec.size()) {
            argv.push_back(std::to_string(plumo::testing::free_port()));
            ++i;
        }
    }
    {
        Service service(argv, workdir);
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
    EXPECT_FALSE(fs::exists(r / UNIT_PATH.substr(1)));
}

}  // namespace
}  // namespace plumo::contrib
