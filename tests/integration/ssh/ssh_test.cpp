#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "errors/counters.hpp"
#include "errors/report.hpp"
#include "logging.hpp"
#include "pkg/ssh/ssh.hpp"
#include "registry_reading.hpp"
#include "reported.hpp"
#include "ssh_server.hpp"
#include "support.hpp"

namespace plumo::pkg::ssh {
namespace {

using namespace std::chrono_literals;
using testing::reported;
using testing::SshServer;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

class SshTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        log_ = dir_->path() / "exporter.log";
        ASSERT_FALSE(logging::setup_logging_at(log_.string()));
        std::string user_key = testing::make_key(dir_->path() / "id_ed25519", "ed25519");
        server_ = std::make_unique<SshServer>(dir_->path() / "sshd", user_key);
        testing::write_file(dir_->path() / "known_hosts", server_->scan_host_keys());
    }
    static void TearDownTestSuite() {
        server_.reset();
        dir_.reset();
    }

    static std::filesystem::path path(const std::string& name) { return dir_->path() / name; }

    static Params params() {
        return Params{.port = server_->port(),
                      .user = "root",
                      .key_path = path("id_ed25519"),
                      .known_hosts_path = path("known_hosts"),
                      .connect_timeout = 2s,
                      .total_timeout = 20s};
    }

    static SSH connect(const Params& p = params()) {
        auto r = reported(SSH::connect("127.0.0.1", p));
        if (!r.ok()) throw std::runtime_error(last_log_line());
        return std::move(r).value();
    }

    // The last line the service logged, without its time stamp.
    static std::string last_log_line() {
        std::vector<std::string> records = testing::log_records(testing::read_file(log_));
        return records.empty() ? "" : records.back();
    }

    static double connect_failures(uint16_t port) {
        return testing::failures<errors::kind::SshConnect>(
                   {{"ADDR", "127.0.0.1"}, {"PORT", std::to_string(port)}})
            .value_or(0);
    }

    // Expects SSH::connect to fail with an SshConnect that, reported, is logged once with
    // `cause` and counted under ADDR and PORT. The client itself logs and counts nothing.
    static void expect_connect_failure(const Params& p, const std::string& cause) {
        double before = connect_failures(p.port);
        const std::string log_before = testing::read_file(log_);
        auto r = SSH::connect("127.0.0.1", p);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().as<errors::kind::SshConnect>(), nullptr);
        EXPECT_EQ(testing::read_file(log_), log_before);
        EXPECT_EQ(connect_failures(p.port), before);
        errors::report(r.error());
        std::string prefix =
            "ERROR ssh: ssh connect \"127.0.0.1:" + std::to_string(p.port) + "\" failed, error: ";
        std::string line = last_log_line();
        EXPECT_EQ(line.substr(0, prefix.size()), prefix);
        EXPECT_NE(line.find(cause), std::string::npos) << line;
        EXPECT_EQ(connect_failures(p.port), before + 1);
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::filesystem::path log_;
    static inline std::unique_ptr<SshServer> server_;
};

TEST_F(SshTest, ReturnsStandardOutputByteForByte) {
    SSH ssh = connect();
    struct Case {
        std::string command;
        std::string output;
    };
    const Case cases[] = {
        {"printf 'a b\\n\\tc\\r\\n\\xc3\\xa9\\xe2\\x82\\xac\\xf0\\x9f\\x98\\x80 end'",
         "a b\n\tc\r\n\u00e9\u20ac\U0001F600 end"},
        {"true", ""},
        {"echo only-stderr >&2", ""},
        // Megabytes on standard error around the output must neither stall nor leak into it.
        {"head -c 8000000 /dev/zero >&2; echo out; head -c 3000000 /dev/zero | tr '\\0' e >&2",
         "out\n"},
        {"head -c 3000000 /dev/zero | tr '\\0' x", std::string(3000000, 'x')},
    };
    for (const Case& c : cases) {  // one session runs any number of commands
        auto start = Clock::now();
        auto r = ssh.run_command(c.command);
        ASSERT_TRUE(r.ok()) << c.command;
        EXPECT_TRUE(r.value() == c.output) << c.command;
        EXPECT_LT(Clock::now() - start, 4s) << c.command;
    }
}

TEST_F(SshTest, FailingCommandsAreLoggedAndCounted) {
    SSH ssh = connect();
    struct Case {
        std::string command;
        std::string cause;
    };
    const Case cases[] = {
        {"echo partial; exit 1", "\"execute command error exit\""},
        {"exit 255", "\"execute command error exit\""},
        // libssh2 reads the exit status of a killed command as 0.
        {"echo before; kill -KILL $$", "\"execute command error exit\""},
        {"printf 'ok\\xff'", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"printf '\\xe2\\x82'", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const Case& c : cases) {
        auto counted = [&] {
            return testing::failures<errors::kind::SshRunCommand>(
                       {{"ADDR", "127.0.0.1"}, {"CMD", c.command}})
                .value_or(0);
        };
        double before = counted();
        auto r = reported(ssh.run_command(c.command));
        ASSERT_FALSE(r.ok()) << c.command;
        EXPECT_NE(r.error().as<errors::kind::SshRunCommand>(), nullptr);
        EXPECT_EQ(last_log_line(), "ERROR ssh: ssh \"127.0.0.1\" run command \"" + c.command +
                                       "\" failed, error: " + c.cause);
        EXPECT_EQ(counted(), before + 1);
    }
    // The session is still usable after failed commands.
    auto r = ssh.run_command("echo still");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "still\n");
}

TEST_F(SshTest, OutputBeyondTheLimitFails) {
    Params p = params();
    p.max_output = 1000;
    SSH ssh = connect(p);
    auto r = ssh.run_command("head -c 1000 /dev/zero | tr '\\0' a");
    ASSERT_TRUE(r.ok());
    r = reported(ssh.run_command("head -c 1001 /dev/zero | tr '\\0' a"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(last_log_line().find("\"command output exceeds 1000 bytes\""), std::string::npos);
}

TEST_F(SshTest, HostKeyIsCheckedAgainstKnownHosts) {
    std::string other = testing::make_key(path("other_host_key"), "ed25519");
    std::string other_ecdsa = testing::make_key(path("other_ecdsa_key"), "ecdsa");
    std::string name = "[127.0.0.1]:" + std::to_string(server_->port()) + " ";
    struct Case {
        std::string known_hosts;
        std::optional<std::string> cause;  // absent: the host key is accepted
    };
    const Case cases[] = {
        {"", "is not in"},
        {"# nothing but a comment\n\n", "is not in"},
        {"[127.0.0.1]:1 " + other, "is not in"},
        {name + other, "(host key changed)"},
        // Compared by key type: a host known only by another type is unknown, not changed.
        {name + other_ecdsa, "is not in"},
        // Hashed entries; another key type of the same host listed first is no mismatch.
        {name + other_ecdsa + server_->scan_host_keys(true), std::nullopt},
        // Lines libssh2 cannot parse are skipped, not the end of the file; CRLF endings work.
        {"garbage line\r\n@cert-authority * ssh-ed25519 AAAA\r\n" + server_->scan_host_keys(),
         std::nullopt},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.known_hosts);
        Params p = params();
        p.known_hosts_path = path("known_hosts_" + std::to_string(i++));
        testing::write_file(p.known_hosts_path, c.known_hosts);
        if (c.cause) {
            expect_connect_failure(p, *c.cause);
        } else {
            EXPECT_TRUE(SSH::connect("127.0.0.1", p).ok());
        }
    }
    Params missing = params();
    missing.known_hosts_path = path("no_such_known_hosts");
    expect_connect_failure(missing, "cannot read known hosts file");
}

TEST_F(SshTest, LoginNeedsAnAuthorizedReadableKey) {
    testing::make_key(path("stranger"), "ed25519");
    testing::write_file(path("not_a_key"), "not a key\n");
    for (std::string key : {"stranger", "not_a_key", "missing_key"}) {
        SCOPED_TRACE(key);
        Params p = params();
        p.key_path = path(key);
        expect_connect_failure(p, "(libssh2 error -");
    }
    Params p = params();
    p.user = "nobody-here";
    expect_connect_failure(p, "(libssh2 error -18)");
}

TEST_F(SshTest, UnreachableOrUnresolvableAddressesFail) {
    Params closed = params();
    closed.port = testing::free_port();  // nothing listens there
    expect_connect_failure(closed, "Connection refused (os error 111)");

    // An IPv6 literal makes an address text that does not resolve.
    auto r = reported(SSH::connect("::1", params()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(last_log_line(),
              "ERROR ssh: ssh connect \"::1:" + std::to_string(params().port) +
                  "\" failed, error: Name or service not known (resolver error -2)");
}

// The per-connection sshd dies while the command still writes: what was read so far must not
// pass for the whole output.
TEST_F(SshTest, ConnectionLostMidOutputFails) {
    SSH ssh = connect();
    std::thread killer([] {
        std::this_thread::sleep_for(700ms);
        std::string pid = std::to_string(server_->pid());
        std::istringstream children(
            testing::read_file("/proc/" + pid + "/task/" + pid + "/children"));
        for (pid_t child; children >> child;) ::kill(child, SIGKILL);
    });
    auto start = Clock::now();
    auto r = reported(ssh.run_command("echo first; sleep 3; echo second"));
    killer.join();
    ASSERT_FALSE(r.ok());
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_NE(last_log_line().find("run command \"echo first; sleep 3; echo second\" failed"),
              std::string::npos);
}

// A listener whose accept queue is full drops further SYNs: the connect then hangs like one
// to a dead router, until our own time-out.
TEST_F(SshTest, ConnectTimesOut) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = testing::loopback(testing::free_port());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    Params p = params();
    p.port = ntohs(addr.sin_port);
    p.connect_timeout = 500ms;
    auto start = Clock::now();
    expect_connect_failure(p, "Connection timed out (os error 110)");
    EXPECT_LT(Clock::now() - start, 3s);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

// The session as a whole has its deadline, counted from the connect: a command that hangs,
// one that keeps printing (each read then returns long before the deadline), and one that
// closed its output but has not ended all fail at it, as does a login to a frozen server.
TEST_F(SshTest, TheSessionEndsAtItsDeadlineHoweverOftenThePeerSpeaks) {
    Params p = params();
    p.total_timeout = 2s;
    const std::string cause = "\"timed out after 2 s (connect, login and command together)\"";
    for (std::string command : {"sleep 20", "for i in $(seq 20); do echo tick; sleep 0.3; done",
                                "exec >&- 2>&-; sleep 20"}) {
        SCOPED_TRACE(command);
        const auto start = Clock::now();
        std::optional<SSH> ssh = connect(p);
        auto r = reported(ssh->run_command(command));
        const auto took = Clock::now() - start;
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().as<errors::kind::SshRunCommand>(), nullptr);
        EXPECT_EQ(last_log_line(), "ERROR ssh: ssh \"127.0.0.1\" run command \"" + command +
                                       "\" failed, error: " + cause);
        // libssh2 counts from the whole second a call began in: up to a second early.
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 3500ms);
        // Releasing the session must not wait for the peer once more.
        const auto released = Clock::now();
        ssh.reset();
        EXPECT_LT(Clock::now() - released, 500ms);
    }

    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    const auto start = Clock::now();
    expect_connect_failure(p, cause);
    const auto took = Clock::now() - start;
    ::kill(server_->pid(), SIGCONT);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3500ms);
}

// libssh2 1.10 signs with RSA only as SHA-1 "ssh-rsa", which the server has to allow.
TEST_F(SshTest, RsaKeyWorksWhereTheServerAllowsSshRsa) {
    std::string rsa = testing::make_key(path("id_rsa"), "rsa");
    SshServer legacy(path("sshd_rsa"), rsa, {"PubkeyAcceptedAlgorithms +ssh-rsa"});
    testing::write_file(path("known_hosts_rsa"), legacy.scan_host_keys());
    Params p = params();
    p.port = legacy.port();
    p.key_path = path("id_rsa");
    p.known_hosts_path = path("known_hosts_rsa");
    SSH ssh = connect(p);
    auto r = ssh.run_command("echo ok");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "ok\n");
}

}  // namespace
}  // namespace plumo::pkg::ssh
