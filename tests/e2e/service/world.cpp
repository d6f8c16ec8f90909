#include "world.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "rabbitmq_broker.hpp"

namespace plumo::e2e {

namespace fs = std::filesystem;
using plumo::testing::ProcessResult;
using plumo::testing::read_file;
using plumo::testing::run_process;

namespace {

const std::string SCRIPT = PLUMO_SOURCE_DIR "/scripts/e2e-world.sh";
const std::string WORLD_FILE = PLUMO_FIXTURES_DIR "/e2e/world.conf";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

plumo::testing::Reply World::scrape(plumo::testing::Proto proto, const std::string& from) const {
    const fs::path tls = dir() / "host/tls";
    return plumo::testing::fetch(
        http_port_, "/metrics", proto, "GET",
        {"--max-time", "5", "--interface", from, "--cacert", (tls / "ca.pem").string(), "-u",
         "prometheus:" + read_file(tls / "scrape.password")});
}

std::string hostname() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

World::World() {
    // The world's script defines its guests and sends frames with the tests' own program.
    ::setenv("PLUMO_GUEST_TOOL", PLUMO_GUEST_TOOL, 1);
    router_slot_ = plumo::testing::take_router_slot();
    id_ = router_slot_.id;
    amqp_port_ = plumo::testing::free_port();
    amqps_port_ = plumo::testing::free_port();
    http_port_ = plumo::testing::free_port();
    uint16_t dist = plumo::testing::free_port();
    uint16_t epmd = plumo::testing::free_port();
    up_ = true;  // whatever part came up is taken down again
    ProcessResult r =
        run_process({"bash", SCRIPT, "up", (dir() / "host").string(), WORLD_FILE,
                     std::to_string(id_), std::to_string(id_), std::to_string(amqp_port_),
                     std::to_string(dist), std::to_string(epmd), std::to_string(amqps_port_)},
                    {}, 180s);
    if (r.exit_status != 0) {
        stop();
        throw std::runtime_error("the world did not come up: " + r.out + r.err);
    }
    fs::copy(PLUMO_DEPLOY_DIR, dir() / "deploy", fs::copy_options::recursive);
    fs::remove(dir() / "deploy/logs/exporter.log");
}

World::~World() {
    stop();
}

bool World::world(const std::string& verb, const std::vector<std::string>& args,
                  std::chrono::seconds timeout) const {
    std::vector<std::string> argv{"bash", SCRIPT, verb};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv, {}, timeout);
    EXPECT_EQ(r.exit_status, 0) << "e2e-world.sh " << verb << ": " << r.out << r.err;
    return r.exit_status == 0;
}

void World::start_service(uint64_t ticker_seconds, const std::vector<std::string>& extra) {
    const fs::path tls = dir() / "host/tls";
    std::vector<std::string> argv{
        "bash",
        SCRIPT,
        "exporter",
        (dir() / "host").string(),
        (dir() / "deploy").string(),
        "--listen_addr",
        "127.0.0.1:" + std::to_string(http_port_),
        "--allow_addr",
        "127.0.0.1",
        "--amqp_user",
        "plumo",
        "--amqp_passwd",
        "plumo-secret",
        "--amqp_port",
        std::to_string(amqps_port_),
        "--amqp_vhost",
        "plumo",
        "--amqp_retry_max",
        "60",
        "--amqp_retry_interval",
        "1",
        "--libvirt_ticker",
        std::to_string(ticker_seconds),
        "--libvirt_driver",
        "qemu+tcp",
        "--libvirt_port",
        std::to_string(id_),
        // HTTPS with basic auth, and the broker over TLS with a client certificate.
        "--web_config_file",
        (tls / "web.yml").string(),
        "--amqp_tls_ca_file",
        (tls / "ca.pem").string(),
        "--amqp_tls_cert_file",
        (tls / "exporter.pem").string(),
        "--amqp_tls_key_file",
        (tls / "exporter.key").string(),
    };
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string out = (dir() / "service.out").string();
    service_ = ::fork();
    ASSERT_GE(service_, 0);
    if (service_ == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        int sink = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(null, 0);
        ::dup2(sink, 1);
        ::dup2(sink, 2);
        ::execvp("bash", args.data());
        ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return log().find("Listening on https://") != std::string::npos; },
                           15s, POLL))
        << log() << read_file(out);
}

void World::stop_service() {
    if (service_ <= 0) return;
    // Ending the namespace's parent ends the namespace and every process in it.
    ::kill(service_, SIGKILL);
    ::waitpid(service_, nullptr, 0);
    service_ = -1;
}

uint16_t World::start_prometheus() {
    uint16_t port = plumo::testing::free_port();
    world("prometheus", {(dir() / "host").string(), std::to_string(port),
                         "127.0.0.1:" + std::to_string(http_port_)});
    return port;
}

void World::stop() {
    stop_service();
    if (!up_) return;
    up_ = false;
    world("down", {(dir() / "host").string()}, 180s);
}

std::string World::leftovers() const {
    ProcessResult r = run_process({"bash", SCRIPT, "leftovers", (dir() / "host").string()});
    return r.exit_status == 0 ? "" : r.out + r.err;
}

std::string World::service_children() const {
    ProcessResult r = run_process({"bash", SCRIPT, "namespace-procs", (dir() / "host").string()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
}

std::string World::libvirt_uri() const {
    return "qemu+tcp://root@127.0.0.1:" + std::to_string(id_) + "/system";
}

std::string World::amqp_uri() const {
    return trimmed(read_file(dir() / "host/amqp.uri"));
}

std::string World::log() const {
    std::error_code ec;
    if (!fs::exists(dir() / "deploy/logs/exporter.log", ec)) return {};
    return read_file(dir() / "deploy/logs/exporter.log");
}

std::string World::helper_calls() const {
    std::error_code ec;
    if (!fs::exists(dir() / "host/helper/calls.log", ec)) return {};
    return read_file(dir() / "host/helper/calls.log");
}

std::string World::tap(char suffix) const {
    return "pe" + std::to_string(id_) + suffix;
}

std::string World::router_addr(const std::string& router) const {
    return trimmed(read_file(dir() / "host/routers" / router / "addr"));
}

std::string World::router_netns(const std::string& router) const {
    return trimmed(read_file(dir() / "host/routers" / router / "netns"));
}

fs::path World::helper_table(const std::string& table, const std::string& vm) const {
    return dir() / "host/helper" / table / vm;
}

void World::send_frames(const std::string& device, const std::string& dst_mac, int count,
                        int size) const {
    world("frames", {device, dst_mac, std::to_string(count), std::to_string(size)});
}

std::vector<nlohmann::json> World::take_documents() const {
    std::vector<nlohmann::json> documents;
    const std::string uri = amqp_uri();
    for (int i = 0; i < 1000; ++i) {
        ProcessResult r = run_process({"amqp-get", "-u", uri, "-q", "exporter"}, {}, 15s);
        if (r.exit_status == 2) break;  // the queue is empty
        EXPECT_EQ(r.exit_status, 0) << "amqp-get: " << r.err;
        if (r.exit_status != 0) break;
        documents.push_back(nlohmann::json::parse(r.out, nullptr, false));
        EXPECT_FALSE(documents.back().is_discarded()) << "not JSON: " << r.out;
    }
    return documents;
}

}  // namespace plumo::e2e
