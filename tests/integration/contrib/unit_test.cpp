// The packaged unit: how exposed systemd rates it, and the service and the reference helper
// at work inside the confinement it gives them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "http_client.hpp"
#include "private_libvirtd.hpp"
#include "rabbitmq_broker.hpp"
#include "samples.hpp"
#include "support.hpp"
#include "unit_file.hpp"
#include "unit_sandbox.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace plumo::contrib {
namespace {

namespace fs = std::filesystem;
namespace amqp = plumo::testing::amqp;
using namespace std::chrono_literals;
using plumo::testing::ProcessResult;
using plumo::testing::read_file;
using plumo::testing::run_process;
using plumo::testing::Samples;
using plumo::testing::series;

TEST(Unit, SystemdRatesItsExposureFiveOrBelow) {
    ProcessResult r = run_process(
        {"systemd-analyze", "security", "--offline=true", "--threshold=50", SOURCE_UNIT});
    const std::string prefix = "Overall exposure level for plumo-exporter.service: ";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const size_t from = at + prefix.size();
    const std::string rating = r.out.substr(from, r.out.find('\n', from) - from);
    EXPECT_EQ(r.exit_status, 0) << rating << "\n" << r.out;
    EXPECT_LE(std::stod(rating), 5.0) << rating;
}

// A port below 1024 on 127.0.0.1 that was free a moment ago: only a listener that kept
// CAP_NET_BIND_SERVICE can take it.
uint16_t free_privileged_port() {
    for (uint16_t port = 1023; port > 512; --port) {
        util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr = plumo::testing::loopback(port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
    }
    return 0;
}

std::string hostname() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A host as the package and the README leave it, on the program's private libvirtd with one
// paused tenant: the deploy tree under /opt/plumo-exporter, the reference helper copied to
// /opt/exporter/bin/vm_helper, root's SSH files, and the daemon's /run/libvirt. Commands run
// confined as the packaged unit confines the service.
class ConfinedByTheUnit : public ::testing::Test {
  protected:
    static constexpr const char* TENANT = "i-unit01";
    static constexpr const char* TENANT_MAC = "02:00:4c:5e:31:01";

    static void SetUpTestSuite() {
        // The broker boots slowest: it comes up while the guest does.
        auto broker = std::async(std::launch::async, [] { return &amqp::Broker::get(); });
        const PrivateLibvirtd& libvirtd = PrivateLibvirtd::get();
        ASSERT_EQ(libvirtd.failure(), "");
        tap_ = "pl" + std::to_string(libvirtd.port()) + "ua";
        ASSERT_EQ(libvirtd.define(TENANT, {{TENANT_MAC, tap_}}, true), "");
        broker.get();

        host_ = new plumo::testing::TempDir();
        const fs::path opt = host_->path() / "opt";
        for (const char* dir : {"plumo-exporter/bin", "plumo-exporter/static",
                                "plumo-exporter/logs", "exporter/bin"}) {
            fs::create_directories(opt / dir);
        }
        fs::copy_file(PLUMO_VM_HELPER, opt / "exporter/bin/vm_helper");
        const fs::path ssh = host_->path() / "root/.ssh";
        fs::create_directories(ssh);
        fs::permissions(ssh, fs::perms::owner_all);
        plumo::testing::write_file(ssh / "id_rsa.cloud", "the routers' key\n");
        fs::permissions(ssh / "id_rsa.cloud", fs::perms::owner_read | fs::perms::owner_write);
        plumo::testing::write_file(ssh / "known_hosts", "");
        ready_ = true;
    }

    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(ready_); }

    static fs::path log_dir() { return host_->path() / "opt/plumo-exporter/logs"; }

    // `command` run as the unit runs the service; empty, with a failure, when the unit asks
    // for something the sandbox cannot stand for.
    std::vector<std::string> confined(const std::vector<std::string>& command) {
        const std::vector<HostPath> paths = {
            {host_->path() / "opt", "/opt"},
            {PLUMO_DEPLOY_DIR "/bin", "/opt/plumo-exporter/bin"},
            {PLUMO_DEPLOY_DIR "/static", "/opt/plumo-exporter/static"},
            {host_->path() / "root", "/root"},
            {PrivateLibvirtd::get().run_dir(), "/run/libvirt"},
        };
        UnitSandbox sandbox = unit_sandbox(service_directives(read_file(SOURCE_UNIT)), paths,
                                           scratch_.path(), command);
        EXPECT_EQ(sandbox.error, "");
        return sandbox.argv;
    }

    static inline plumo::testing::TempDir* host_ = nullptr;
    static inline std::string tap_;
    static inline bool ready_ = false;
    plumo::testing::TempDir scratch_;
};

// The unit's own command line, with the listener on a loopback port below 1024 and the
// private broker, collects through the libvirt socket and the reference helper, which reads
// the daemon's status file under /run/libvirt.
TEST_F(ConfinedByTheUnit, ServiceAndReferenceHelperCompleteACollectionPass) {
    const uint16_t port = free_privileged_port();
    ASSERT_NE(port, 0);
    const amqp::Broker& broker = amqp::Broker::get();
    // The broker password as the unit hands it over: a credential file, here in a directory the
    // confined service may read.
    const fs::path credentials = host_->path() / "opt/plumo-exporter/credentials";
    fs::create_directories(credentials);
    plumo::testing::write_file(credentials / "amqp_passwd", amqp::percent_encode(amqp::PASSWORD));
    const std::vector<std::string> command =
        with_options(exec_start(read_file(SOURCE_UNIT), read_file(SOURCE_DEFAULTS), hostname(),
                                "/opt/plumo-exporter/credentials"),
                     {{"--listen_addr", "127.0.0.1:" + std::to_string(port)},
                      {"--amqp_port", std::to_string(broker.port())},
                      {"--amqp_user", amqp::USER},
                      {"--amqp_vhost", amqp::VHOST},
                      {"--libvirt_ticker", "1"}});
    std::vector<std::string> argv = confined(command);
    ASSERT_FALSE(argv.empty());
    const fs::path output = scratch_.path() / "output";
    ChildProcess service(argv, scratch_.path(), output);
    ASSERT_TRUE(service.started());

    const std::string host = hostname();
    const std::string passes = series("plumo_collection_passes_total", {{"HOST", host}});
    const std::string tenant_bytes =
        series("plumo_bridge_traffic_transmit_bytes_total",
               {{"DEVICE", tap_}, {"HOST", host}, {"MAC", TENANT_MAC}, {"VM", TENANT}});
    Samples samples;
    const bool collected = plumo::testing::eventually(
        [&] {
            if (!service.running()) return true;
            samples = plumo::testing::parse_samples(
                plumo::testing::fetch(port, "/metrics", plumo::testing::Proto::http1).body);
            return samples[passes] > 0 && samples.contains(tenant_bytes);
        },
        60s, 100ms);
    ASSERT_TRUE(collected && service.running())
        << "no pass reached the gauges; the service's output:\n"
        << read_file(output) << "its log:\n"
        << read_file(log_dir() / "exporter.log");
    for (const auto& [key, value] : samples) {
        EXPECT_FALSE(key.starts_with("plumo_run_command_failed_total")) << key << " " << value;
    }
    // The process metrics read /proc/stat for the boot time.
    EXPECT_NEAR(samples["process_start_time_seconds"], unix_now(), 120);

    // The log, in the one directory it may write, readable by root alone.
    const fs::path log = log_dir() / "exporter.log";
    EXPECT_NE(read_file(log).find("Listening on http://127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << read_file(log);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(output), "");
}

// The view itself, path by path, as a shell inside sees it: written to, only read, or hidden.
TEST_F(ConfinedByTheUnit, OnlyTheLogDirectoryAndPrivateTemporaryDirectoriesAreWritable) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/opt/plumo-exporter/logs", "writable"},
        {"/tmp", "writable"},
        {"/var/tmp", "writable"},
        {"/opt/plumo-exporter/bin", "read-only"},
        {"/opt/plumo-exporter/static/root.html", "read-only"},
        {"/opt/exporter/bin/vm_helper", "read-only"},
        {"/root/.ssh/id_rsa.cloud", "read-only"},
        {"/root/.ssh/known_hosts", "read-only"},
        {"/run/libvirt", "read-only"},
        {"/run", "read-only"},
        {"/etc", "read-only"},
        {"/usr/local", "read-only"},
        {"/var/lib", "read-only"},
        {"/home", "read-only"},
        {"/proc/sys/kernel/hostname", "read-only"},
        {"/sys/fs/cgroup", "read-only"},
    };
    // What access(2) says, without writing anything: a write would change the host's files if
    // the view were wrong.
    std::string script = R"SH(
look() {
  if [ ! -e "$1" ]; then echo "$1: missing"; return; fi
  if [ -w "$1" ]; then echo "$1: writable"; else echo "$1: read-only"; fi
}
)SH";
    std::string expected;
    for (const Case& c : cases) {
        script += "look " + util::shell_quote(c.path) + "\n";
        expected += c.path + ": " + c.expected + "\n";
    }
    // Beside them: nothing of the host's in /tmp and /var/tmp, root's key readable, the
    // daemon answering through its socket, no block device, and files created for root alone.
    script += R"SH(
ls -A /tmp /var/tmp
head -c 3 /root/.ssh/id_rsa.cloud; echo
virsh -q -c qemu:///system domstate i-unit01
find /dev -type b | wc -l
umask
)SH";
    expected += "/tmp:\n\n/var/tmp:\nthe\npaused\n0\n0077\n";

    std::vector<std::string> argv = confined({"bash", "-c", script});
    ASSERT_FALSE(argv.empty());
    ProcessResult r = run_process(argv, {}, 60s);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, expected) << r.err;
}

}  // namespace
}  // namespace plumo::contrib
