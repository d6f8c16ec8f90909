#include "rabbitmq_broker.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "logging.hpp"
#include "support.hpp"

namespace plumo::testing::amqp {
namespace {

const std::string SCRIPT = std::string(PLUMO_SOURCE_DIR) + "/scripts/rabbitmq.sh";

std::string definitions() {
    std::string permissions;
    for (const char* vhost : {VHOST, STALE_VHOST, QUORUM_VHOST, TRAP_VHOST, "/"}) {
        if (!permissions.empty()) permissions += ",";
        permissions += std::string(R"({"user":"plumo","vhost":")") + vhost +
                       R"(","configure":".*","write":".*","read":".*"})";
    }
    return std::string(R"({"users":[{"name":"plumo","password":")") + PASSWORD +
           R"(","tags":"administrator"}],"vhosts":[{"name":")" + VHOST + R"("},{"name":")" +
           STALE_VHOST + R"("},{"name":")" + QUORUM_VHOST +
           R"(","metadata":{"default_queue_type":"quorum"}},{"name":")" + TRAP_VHOST +
           R"("},{"name":"/"}],"permissions":[)" + permissions +
           R"(],"queues":[{"name":"exporter","vhost":")" + STALE_VHOST +
           R"(","durable":false,"auto_delete":false,"arguments":{}},{"name":"exporter","vhost":")" +
           TRAP_VHOST +
           R"(","durable":true,"auto_delete":false,"arguments":{"x-queue-type":"quorum"}}]})";
}

std::string text_of(amqp_bytes_t bytes) {
    return {static_cast<const char*>(bytes.bytes), bytes.len};
}

bool& tls_wanted() {
    static bool wanted = false;
    return wanted;
}

bool& broker_requested() {
    static bool requested = false;
    return requested;
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += {'%', HEX[byte >> 4], HEX[byte & 15]};
        }
    }
    return out;
}

Broker& Broker::get() {
    broker_requested() = true;
    static Broker broker;
    return broker;
}

bool Broker::listen_on_tls() {
    if (broker_requested())
        throw std::logic_error("the broker already runs: ask for TLS before get()");
    tls_wanted() = true;
    return true;
}

Broker::Broker() : log_path_(dir_.path() / "exporter.log") {
    if (logging::setup_logging_at(log_path_.string())) throw std::runtime_error("no log file");
    write_file(dir_.path() / "definitions.json", definitions());
    std::filesystem::create_directory(dir_.path() / "broker");
    port_ = free_port();
    uint16_t dist = free_port();
    uint16_t epmd = free_port();
    std::vector<std::string> start = {"bash",
                                      SCRIPT,
                                      "start",
                                      (dir_.path() / "broker").string(),
                                      std::to_string(port_),
                                      std::to_string(dist),
                                      std::to_string(epmd),
                                      (dir_.path() / "definitions.json").string(),
                                      "90"};
    if (tls_wanted()) {
        std::filesystem::create_directory(dir_.path() / "pki");
        TlsPki pki(dir_.path() / "pki");
        TlsPki::Leaf broker = pki.issue("broker");
        tls_ = Tls{free_port(), pki.ca_cert(), pki.issue("client")};
        start.insert(start.end(), {std::to_string(tls_->port), pki.ca_cert().string(),
                                   broker.cert.string(), broker.key.string()});
    }
    ProcessResult started = run_process(start, {}, std::chrono::seconds(120));
    running_ = started.exit_status == 0;
    if (!running_) {
        stop();
        throw std::runtime_error("the broker did not start: " + started.err);
    }
}

Broker::~Broker() {
    stop();
}

void Broker::stop() {
    if (!running_) return;
    thaw();
    run_process({"bash", SCRIPT, "stop", (dir_.path() / "broker").string()}, {},
                std::chrono::seconds(60));
    running_ = false;
}

options::ExporterOptions Broker::options(const std::string& password, const std::string& vhost,
                                         std::optional<uint16_t> port) const {
    options::ExporterOptions o;
    o.amqp_user = USER;
    o.amqp_passwd = percent_encode(password);
    o.amqp_host = "127.0.0.1";
    o.amqp_port = port.value_or(port_);
    o.amqp_vhost = vhost;
    return o;
}

config::AmqpEndpoint Broker::endpoint(const std::string& password, const std::string& vhost,
                                      std::optional<uint16_t> port) const {
    return options::gen_amqp_endpoint(options(password, vhost, port));
}

ProcessResult Broker::ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"bash", SCRIPT, "ctl", (dir_.path() / "broker").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {}, std::chrono::seconds(60));
}

namespace {

// Whether every thread of the process is stopped by a signal ("T" in its stat line).
bool all_threads_stopped(const std::string& pid) {
    std::error_code ec;
    int seen = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
        std::string stat = read_file(task.path() / "stat");
        size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') {
            return false;
        }
        ++seen;
    }
    return !ec && seen > 0;
}

}  // namespace

void Broker::freeze() const {
    std::string pid = read_file(dir_.path() / "broker" / "rabbit.pid");
    ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
    // The stop reaches the broker's threads a moment after kill() returns (on a loaded machine,
    // long enough for a TLS handshake): a test that goes on before would still be answered.
    ASSERT_TRUE(eventually([&] { return all_threads_stopped(pid); }, std::chrono::seconds(10)))
        << "the broker did not stop";
}

void Broker::thaw() const {
    std::string pid = read_file(dir_.path() / "broker" / "rabbit.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGCONT);
}

std::vector<Received> take_all(const std::string& vhost) {
    return take_all_from("127.0.0.1", Broker::get().port(), vhost, USER, PASSWORD);
}

std::vector<Received> take_all_from(const std::string& address, uint16_t port,
                                    const std::string& vhost, const std::string& user,
                                    const std::string& password) {
    std::vector<Received> out;
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    timeval tv{5, 0};
    amqp_set_rpc_timeout(conn, &tv);
    amqp_set_handshake_timeout(conn, &tv);
    bool ok = amqp_socket_open_noblock(socket, address.c_str(), port, &tv) == 0 &&
              amqp_login(conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                         user.c_str(), password.c_str())
                      .reply_type == AMQP_RESPONSE_NORMAL &&
              amqp_channel_open(conn, 1) != nullptr;
    EXPECT_TRUE(ok) << "the test consumer cannot connect to " << address << ":" << port;
    while (ok) {
        amqp_rpc_reply_t reply = amqp_basic_get(conn, 1, amqp_cstring_bytes("exporter"), 1);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL ||
            reply.reply.id != AMQP_BASIC_GET_OK_METHOD) {
            break;
        }
        auto* get_ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
        Received received{{}, 0, text_of(get_ok->exchange), text_of(get_ok->routing_key)};
        amqp_message_t message;
        if (amqp_read_message(conn, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
        received.body = text_of(message.body);
        received.property_flags = message.properties._flags;
        amqp_destroy_message(&message);
        amqp_maybe_release_buffers(conn);
        out.push_back(std::move(received));
    }
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return out;
}

std::vector<Received> take_at_least(size_t count, const std::string& vhost) {
    std::vector<Received> out;
    eventually(
        [&] {
            for (Received& received : take_all(vhost)) out.push_back(std::move(received));
            return out.size() >= count;
        },
        std::chrono::seconds(10));
    return out;
}

}  // namespace plumo::testing::amqp
