#include "rabbitmq_cluster.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "rabbitmq_broker.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace plumo::testing::amqp {
namespace {

namespace fs = std::filesystem;

const std::string FLEET_SCRIPT = std::string(PLUMO_SOURCE_DIR) + "/scripts/rabbitmq-fleet.sh";
const std::string CLUSTER_SCRIPT = std::string(PLUMO_SOURCE_DIR) + "/scripts/rabbitmq-cluster.sh";

}  // namespace

Fleet::Fleet(size_t hosts, size_t guests) : hosts_(hosts), exporters_(hosts + 1, -1) {
    // A port number is as good a name as any, and this one no other test process holds.
    const uint16_t id = free_port();
    netns_ = "plumo-fleet-" + std::to_string(id);
    up_ = true;  // whatever part came up is taken down again
    if (!fleet({"up", dir_.path().string(), std::to_string(id), std::to_string(hosts),
                std::to_string(guests)})) {
        stop();
        throw std::runtime_error("the fleet did not come up");
    }
    write_file(dir_.path() / "definitions.json",
               std::string(R"({"users":[{"name":")") + CLUSTER_USER + R"(","password":")" +
                   CLUSTER_PASSWORD + R"(","tags":"administrator"}],"vhosts":[{"name":"/"}]})");
    if (!fleet({"cluster", dir_.path().string(), (dir_.path() / "definitions.json").string(),
                CLUSTER_VHOST, CLUSTER_USER})) {
        stop();
        throw std::runtime_error("the cluster did not come up");
    }
    fs::copy(PLUMO_DEPLOY_DIR, dir_.path() / "deploy", fs::copy_options::recursive);
}

Fleet::~Fleet() {
    stop();
}

bool Fleet::fleet(const std::vector<std::string>& args, std::chrono::seconds timeout) const {
    std::vector<std::string> argv{"bash", FLEET_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv, {}, timeout);
    if (r.exit_status != 0) {
        ADD_FAILURE_AT(__FILE__, __LINE__)
            << "rabbitmq-fleet.sh " << args.front() << ": " << r.out << r.err;
    }
    return r.exit_status == 0;
}

std::string Fleet::node_address(size_t node) {
    return "10.77.0." + std::to_string(node + 1);
}

std::string Fleet::host_address(size_t host) {
    return "10.77.0." + std::to_string(10 + host);
}

void Fleet::start_exporter(size_t host, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"bash",
                                  FLEET_SCRIPT,
                                  "exporter",
                                  dir_.path().string(),
                                  std::to_string(host),
                                  (dir_.path() / "deploy").string(),
                                  "--listen_addr",
                                  host_address(host) + ":" + std::to_string(EXPORTER_PORT),
                                  "--allow_addr",
                                  "10.77.0.254",
                                  "--amqp_user",
                                  CLUSTER_USER,
                                  "--amqp_passwd",
                                  CLUSTER_PASSWORD,
                                  "--amqp_vhost",
                                  CLUSTER_VHOST};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const std::string out = (dir_.path() / ("exporter-" + std::to_string(host) + ".out")).string();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        int sink = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(null, 0);
        ::dup2(sink, 1);
        ::dup2(sink, 2);
        ::execvp("bash", pointers.data());
        ::_exit(127);
    }
    exporters_.at(host) = pid;
}

void Fleet::stop_exporter(size_t host) {
    pid_t& pid = exporters_.at(host);
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; },
                    std::chrono::seconds(10))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

std::string Fleet::exporter_log(size_t host) const {
    const fs::path log = dir_.path() / "hosts" / std::to_string(host) / "logs/exporter.log";
    std::error_code ec;
    return fs::exists(log, ec) ? read_file(log) : std::string();
}

std::optional<std::string> Fleet::metrics(size_t host) const {
    ProcessResult r = run_process(
        {"ip", "netns", "exec", netns_, "curl", "-sS", "--max-time", "5",
         "http://" + host_address(host) + ":" + std::to_string(EXPORTER_PORT) + "/metrics"},
        {}, std::chrono::seconds(10));
    if (r.exit_status != 0) return std::nullopt;
    return r.out;
}

std::optional<double> Fleet::metric(size_t host, const std::string& name) const {
    std::optional<std::string> page = metrics(host);
    if (!page) return std::nullopt;
    const std::string series = name + "{HOST=\"" + host_name(host) + "\"} ";
    size_t at = page->find("\n" + series);
    if (at == std::string::npos) return std::nullopt;
    return std::stod(page->substr(at + 1 + series.size()));
}

std::map<std::string, size_t> Fleet::connections() const {
    std::map<std::string, size_t> on;
    for (size_t node = 0; node < 3; ++node) {
        ProcessResult r = ctl(node, {"list_connections", "-q", "client_properties", "host"});
        if (r.exit_status != 0) continue;  // a node that is down lists nothing
        for (std::string_view line : util::split_lines(r.out)) {
            const std::string key = R"({"connection_name",")";
            size_t name_at = line.find(key);
            size_t tab = line.rfind('\t');
            if (name_at == line.npos || tab == line.npos) continue;
            name_at += key.size();
            std::string name(line.substr(name_at, line.find('"', name_at) - name_at));
            std::string address(line.substr(tab + 1));
            for (size_t n = 0; n < 3; ++n) {
                if (address == node_address(n)) on[name] = n;
            }
        }
        return on;
    }
    return on;
}

ProcessResult Fleet::ctl(size_t node, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"bash", CLUSTER_SCRIPT, "ctl", (dir_.path() / "cluster").string(),
                                  node_name(node)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {}, std::chrono::seconds(60));
}

void Fleet::kill_node(size_t node) const {
    ProcessResult r = run_process(
        {"bash", CLUSTER_SCRIPT, "kill", (dir_.path() / "cluster").string(), node_name(node)});
    if (r.exit_status != 0) ADD_FAILURE() << "kill " << node_name(node) << ": " << r.err;
}

void Fleet::restart_node(size_t node) const {
    ProcessResult r = run_process(
        {"bash", CLUSTER_SCRIPT, "restart", (dir_.path() / "cluster").string(), node_name(node)},
        {}, std::chrono::seconds(300));
    if (r.exit_status != 0) ADD_FAILURE() << "restart " << node_name(node) << ": " << r.err;
}

void Fleet::stop_libvirtd() const {
    ProcessResult r = run_process({"bash", std::string(PLUMO_SOURCE_DIR) + "/scripts/libvirtd.sh",
                                   "stop", (dir_.path() / "libvirtd").string()});
    if (r.exit_status != 0) ADD_FAILURE() << "libvirtd stop: " << r.err;
}

std::vector<std::string> Fleet::drain(size_t node) const {
    // The consumer's socket must live in the fabric: a thread of its own enters it, which
    // leaves the rest of the process where it is.
    std::vector<std::string> bodies;
    std::string failure;
    std::thread([&] {
        util::UniqueFd ns(::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
            failure = "cannot enter " + netns_;
            return;
        }
        for (Received& message : take_all_from(node_address(node), 5672, CLUSTER_VHOST,
                                               CLUSTER_USER, CLUSTER_PASSWORD)) {
            bodies.push_back(std::move(message.body));
        }
    }).join();
    if (!failure.empty()) ADD_FAILURE() << failure;
    return bodies;
}

std::string Fleet::stop() {
    for (size_t host = 1; host < exporters_.size(); ++host) stop_exporter(host);
    if (!up_) return {};
    up_ = false;
    fleet({"down", dir_.path().string()});
    ProcessResult r = run_process({"bash", FLEET_SCRIPT, "leftovers", dir_.path().string()});
    return r.exit_status == 0 ? "" : r.out + r.err;
}

}  // namespace plumo::testing::amqp
