#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "exporter_process.hpp"
#include "h2_frames.hpp"
#include "http_client.hpp"
#include "raw_connection.hpp"
#include "runtime.hpp"
#include "util/utf8.hpp"

namespace plumo::testing {
namespace {

namespace fs = std::filesystem;

std::string listen_on(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

size_t line_with(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    return at == std::string::npos ? at : log.rfind('\n', at) + 1;
}

// A refused client gets its answer and no more, whatever else it sent: over HTTP/1.1 the 403
// says "Connection: close" and the connection ends with it; over HTTP/2 GOAWAY follows.
void expect_the_connection_ends_with_the_refusal(uint16_t port) {
    using namespace std::chrono_literals;
    Connection http1(port);
    http1.send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /metrics HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string answered = http1.read_until_closed(5s);
    EXPECT_TRUE(http1.closed_by_server()) << answered;
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answered;
    EXPECT_NE(answered.find("\r\nConnection: close\r\n"), std::string::npos) << answered;
    EXPECT_EQ(answered.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << answered;

    Connection h2c(port);
    h2c.send(std::string(h2::PREFACE) + h2::settings_with_window(65535) + h2::get(1, "/"));
    const std::vector<h2::Frame> frames = h2::frames(h2c.read_until_closed(5s));
    EXPECT_TRUE(h2c.closed_by_server());
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [](const h2::Frame& f) { return f.type == h2::GOAWAY; }));
}

TEST(HttpAccess, RefusedClientsGetTheForbiddenPageWhateverTheyAsk) {
    struct Setup {
        const char* why;
        std::vector<std::string> allow;
    };
    for (const Setup& setup :
         {Setup{"other address listed", {"127.0.0.2", "::1"}}, Setup{"no allow_addr at all", {}}}) {
        SCOPED_TRACE(setup.why);
        DeployTree tree;
        uint16_t port = free_port();
        Exporter exporter(tree, exporter_args(listen_on(port), setup.allow));
        ASSERT_TRUE(wait_for_port(port, std::chrono::seconds(10)));
        const std::string forbidden = read_file(tree.page("forbidden.html"));
        for (Proto proto : {Proto::http1, Proto::h2c}) {
            for (auto [method, path] : {std::pair{"GET", "/metrics"},
                                        {"GET", "/"},
                                        {"GET", "/nope"},
                                        {"POST", "/metrics"},
                                        {"HEAD", "/"}}) {
                SCOPED_TRACE(std::string(name(proto)) + " " + method + " " + path);
                Reply reply = fetch(port, path, proto, method);
                ASSERT_EQ(reply.curl_status, 0);
                EXPECT_EQ(reply.status, 403);
                EXPECT_EQ(reply.body, std::string(method) == "HEAD" ? "" : forbidden);
                EXPECT_EQ(reply.headers.count("content-type"), 0u);
            }
        }
        expect_the_connection_ends_with_the_refusal(port);
    }
}

// On a dual-stack [::] listener an IPv4 client arrives IPv4-mapped and is compared so.
TEST(HttpAccess, DualStackListenerSeesIpv4ClientsMapped) {
    struct Case {
        const char* allow;
        int status;
    };
    for (const Case& c : {Case{"127.0.0.1", 403}, Case{"::ffff:127.0.0.1", 200}}) {
        SCOPED_TRACE(c.allow);
        DeployTree tree;
        uint16_t port = free_port();
        Exporter exporter(tree, exporter_args("[::]:" + std::to_string(port), {c.allow}));
        ASSERT_TRUE(wait_for_port(port, std::chrono::seconds(10)));
        for (Proto proto : {Proto::http1, Proto::h2c}) {
            EXPECT_EQ(fetch(port, "/metrics", proto).status, c.status) << name(proto);
        }
        EXPECT_NE(tree.log().find("Listening on http://[::]:" + std::to_string(port)),
                  std::string::npos);
    }
}

// The options line shows outside text escaped (controls and bytes that are not UTF-8), and the
// listening line the port the system chose for port 0, the one that answers.
TEST(HttpLifecycle, StartsUpLoggingOptionsThenTheListenAddress) {
    DeployTree tree;
    std::vector<std::string> args = exporter_args("127.0.0.1:0", {"127.0.0.1"});
    args.insert(args.end(), {"--amqp_vhost", "caf\xE9\xFF", "--amqp_user", "u\x1b[2J"});
    Exporter exporter(tree, args);
    const std::string listening_on = " INFO plumo_exporter: Listening on http://127.0.0.1:";
    ASSERT_TRUE(eventually([&] { return tree.log().find(listening_on) != std::string::npos; },
                           std::chrono::seconds(10)))
        << tree.log();
    std::string log = tree.log();
    size_t listening = line_with(log, listening_on);
    std::string port = log.substr(log.find(listening_on) + listening_on.size());
    port = port.substr(0, port.find('\n'));
    ASSERT_NE(port, "0");
    EXPECT_EQ(fetch(static_cast<uint16_t>(std::stoul(port)), "/", Proto::http1).status, 200);
    // Which build runs is on the page from the start.
    const std::string page =
        fetch(static_cast<uint16_t>(std::stoul(port)), "/metrics", Proto::http1).body;
    EXPECT_TRUE(std::regex_search(
        page, std::regex("\n# TYPE plumo_build_info gauge\n"
                         R"(plumo_build_info\{HOST="[^"]+",compiler="(g|clang)\+\+ [0-9][^"]*",)"
                         R"(revision="[0-9a-f]{12}",version="[0-9]+\.[0-9]+\.[0-9]+"\} 1)"
                         "\n")))
        << page;

    size_t options = line_with(log, " INFO plumo_exporter: Exporter Options: ");
    ASSERT_NE(options, std::string::npos) << log;
    EXPECT_LT(options, listening);
    std::string options_line = log.substr(options, log.find('\n', options) - options);
    EXPECT_NE(options_line.find("listen_addr: 127.0.0.1:0, "), std::string::npos) << options_line;
    EXPECT_NE(options_line.find("amqp_user: \"u\\u{1b}[2J\""), std::string::npos) << options_line;
    EXPECT_NE(options_line.find("amqp_vhost: Some(\"caf\\x{e9}\\x{ff}\")"), std::string::npos)
        << options_line;
    EXPECT_TRUE(util::is_valid_utf8(log));
}

// The command line is judged before the log is opened: help, the version and usage errors
// need no deploy tree, and leave the log alone.
TEST(HttpLifecycle, HelpAndUsageErrorsWithOrWithoutALogDirectory) {
    for (bool with_logs : {true, false}) {
        SCOPED_TRACE(with_logs ? "with ../logs" : "without ../logs");
        DeployTree tree;
        if (!with_logs) fs::remove_all(tree.root() / "logs");
        std::string program = (tree.bin() / "plumo-exporter").string();
        ProcessResult help = run_process({program, "--help"}, tree.bin());
        EXPECT_EQ(help.exit_status, 0);
        EXPECT_NE(help.out.find("--listen_addr"), std::string::npos);
        EXPECT_EQ(help.err, "");
        ProcessResult version = run_process({program, "--version"}, tree.bin());
        EXPECT_EQ(version.exit_status, 0);
        EXPECT_TRUE(std::regex_match(version.out, std::regex("plumo-exporter [0-9.]+ \\(revision "
                                                             "[0-9a-f]{12}, [^)]+\\)\n")))
            << version.out;
        EXPECT_EQ(version.err, "");
        ProcessResult usage = run_process({program, "--amqp_retry_interval", "1"}, tree.bin());
        EXPECT_EQ(usage.exit_status, 2);
        EXPECT_NE(usage.err.find("amqp_retry_max"), std::string::npos) << usage.err;
        EXPECT_EQ(usage.out, "");
        EXPECT_FALSE(fs::exists(tree.root() / "logs/exporter.log"));
    }
}

// The broker password from a file: one that cannot be read is a usage error naming the option
// and the file; one that can is read by the connection attempts, and what it holds is in no log
// line, on neither standard stream and not in the command line.
TEST(HttpLifecycle, APasswordFileIsJudgedAtStartAndKeptOutOfSight) {
    DeployTree tree;
    const std::string program = (tree.bin() / "plumo-exporter").string();
    const fs::path missing = tree.root() / "missing";
    ProcessResult refused = run_process({program, "--amqp_retry_max", "1", "--amqp_retry_interval",
                                         "1", "--amqp_passwd_file", missing.string()},
                                        tree.bin());
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.err.find("invalid value '" + missing.string() +
                               "' for '--amqp_passwd_file <AMQP_PASSWD_FILE>': No such file or "
                               "directory"),
              std::string::npos)
        << refused.err;

    const std::string secret = "file-s3cret-4711";
    write_file(tree.root() / "amqp_passwd", secret + "\n");
    std::vector<std::string> args = exporter_args(listen_on(free_port()), {"127.0.0.1"});
    args.insert(args.end(), {"--amqp_passwd_file", (tree.root() / "amqp_passwd").string()});
    Exporter exporter(tree, args);
    // No broker listens: the attempt, which read the file, fails and is logged.
    ASSERT_TRUE(eventually([&] { return tree.log().find("connect amqp") != std::string::npos; },
                           std::chrono::seconds(10)))
        << tree.log();
    const std::string cmdline = read_file("/proc/" + std::to_string(exporter.pid()) + "/cmdline");
    EXPECT_NE(cmdline.find("amqp_passwd"), std::string::npos) << "not the exporter's command line";
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    EXPECT_EQ(tree.log().find(secret), std::string::npos) << tree.log();
    EXPECT_NE(tree.log().find("amqp_passwd_file: Some("), std::string::npos) << tree.log();
    EXPECT_EQ(read_file(tree.root() / "output").find(secret), std::string::npos);
}

// A user id that no process runs as, so that a process limit counts only ours.
uid_t unused_uid() {
    for (uid_t uid = 61000;; ++uid) {
        bool used = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string status = read_file(entry.path() / "status");
            size_t at = status.find("\nUid:");
            if (at != std::string::npos &&
                std::stoul(status.substr(at + 5)) == static_cast<unsigned long>(uid)) {
                used = true;
                break;
            }
        }
        if (!used) return uid;
    }
}

// Run as an unprivileged user whose process limit leaves room for all workers but the last:
// the workers started are joined and the start ends with the reason and status 101, not with
// an abort.
TEST(HttpLifecycle, RuntimeThatCannotStartAllWorkersEndsWithStatus101) {
    DeployTree tree;
    fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    const std::string uid = std::to_string(unused_uid());
    const unsigned workers = Runtime::default_loops();
    // The shell becomes the exporter, the user's only process: the main thread and all the
    // event loops' threads but the last fit in the limit.
    std::vector<std::string> argv{"setpriv",
                                  "--reuid=" + uid,
                                  "--regid=" + uid,
                                  "--clear-groups",
                                  "bash",
                                  "-c",
                                  "ulimit -u " + std::to_string(workers) + " && exec \"$@\"",
                                  "bash",
                                  (tree.bin() / "plumo-exporter").string()};
    for (auto& a : exporter_args(listen_on(free_port()), {"127.0.0.1"})) argv.push_back(a);
    ProcessResult run = run_process(argv, tree.bin(), std::chrono::seconds(20));
    EXPECT_EQ(run.exit_status, 101) << run.err;
    EXPECT_EQ(run.err, "Failed building the Runtime: Resource temporarily unavailable\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(tree.root() / "logs/exporter.log"), "");
}

// Without its log the service cannot run, and says so on standard error: which file, from
// where, and why.
TEST(HttpLifecycle, MissingLogDirectoryEndsWithStatus70AndSaysWhy) {
    DeployTree tree;
    fs::remove_all(tree.root() / "logs");
    uint16_t port = free_port();
    std::vector<std::string> argv{(tree.bin() / "plumo-exporter").string()};
    for (auto& a : exporter_args(listen_on(port), {"127.0.0.1"})) argv.push_back(a);
    ProcessResult run = run_process(argv, tree.bin(), std::chrono::seconds(10));
    EXPECT_EQ(run.exit_status, 70);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(
        run.err.starts_with("error: cannot open the log file \"../logs/exporter.log\" "
                            "from the working directory \"" +
                            fs::canonical(tree.bin()).string() + "\": No such file or directory\n"))
        << run.err;
    EXPECT_FALSE(fs::exists(tree.root() / "logs"));
    EXPECT_EQ(std::distance(fs::directory_iterator(tree.bin()), fs::directory_iterator()), 1);
}

TEST(HttpLifecycle, PortInUseEndsWithStatus70AndAPanicLine) {
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr = loopback(free_port());
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    uint16_t port = ntohs(addr.sin_port);

    DeployTree tree;
    std::vector<std::string> argv{(tree.bin() / "plumo-exporter").string()};
    for (auto& a : exporter_args(listen_on(port), {"127.0.0.1"})) argv.push_back(a);
    ProcessResult run = run_process(argv, tree.bin(), std::chrono::seconds(10));
    EXPECT_EQ(run.exit_status, 70);
    ::close(holder);
    std::string log = tree.log();
    size_t panic = line_with(log, " ERROR plumo_exporter: Panic error ");
    ASSERT_NE(panic, std::string::npos) << log;
    std::string panic_line = log.substr(panic, log.find('\n', panic) - panic);
    EXPECT_NE(panic_line.find("error binding to " + listen_on(port) + ": "), std::string::npos)
        << panic_line;
    EXPECT_LT(line_with(log, "Exporter Options: "), panic);
    EXPECT_EQ(log.find("Listening on http://"), std::string::npos);
    // The same words, once, on standard error, where the journal keeps them; nothing else.
    EXPECT_EQ(run.err, panic_line.substr(panic_line.find("] ") + 2) + "\n");
    EXPECT_EQ(run.out, "");
}

TEST(HttpPages, MissingRootPageIsFatalAtItsFirstUseOnly) {
    DeployTree tree;
    fs::remove(tree.page("root.html"));
    uint16_t port = free_port();
    Exporter exporter(tree, exporter_args(listen_on(port), {"127.0.0.1"}));
    ASSERT_TRUE(wait_for_port(port, std::chrono::seconds(10)));
    EXPECT_EQ(fetch(port, "/metrics", Proto::http1).status, 200);
    EXPECT_EQ(fetch(port, "/metrics", Proto::h2c).status, 200);
    EXPECT_EQ(fetch(port, "/nope", Proto::http1).status, 404);
    EXPECT_FALSE(exporter.wait_exit(std::chrono::milliseconds(0)).has_value());

    Reply reply = fetch(port, "/", Proto::http1);
    EXPECT_NE(reply.curl_status, 0);  // no response at all
    EXPECT_EQ(exporter.wait_exit(std::chrono::seconds(10)), 70);
    std::string log = tree.log();
    size_t panic = line_with(log, " ERROR plumo_exporter: Panic error ");
    ASSERT_NE(panic, std::string::npos) << log;
    EXPECT_NE(log.find("../static/root.html", panic), std::string::npos) << log;
}

TEST(HttpPages, PagesAreReadOnceAndServedByteForByte) {
    DeployTree tree;
    write_file(tree.page("notfound.html"), "");
    uint16_t port = free_port();
    Exporter exporter(tree, exporter_args(listen_on(port), {"127.0.0.1"}));
    ASSERT_TRUE(wait_for_port(port, std::chrono::seconds(10)));
    const std::string root = read_file(tree.page("root.html"));
    for (Proto proto : {Proto::http1, Proto::h2c}) {
        SCOPED_TRACE(name(proto));
        Reply missing = fetch(port, "/nope", proto);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, "");
        EXPECT_EQ(missing.headers["content-length"], "0");
        EXPECT_EQ(fetch(port, "/", proto).body, root);
        // Later edits and even removal go unnoticed: the page was kept at its first use.
        write_file(tree.page("root.html"), "<p>edited</p>");
        fs::remove(tree.page("notfound.html"));
        EXPECT_EQ(fetch(port, "/", proto).body, root);
        EXPECT_EQ(fetch(port, "/nope", proto).status, 404);
    }
}

}  // namespace
}  // namespace plumo::testing
