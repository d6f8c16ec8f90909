#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rabbitmq_broker.hpp"
#include "router_slot.hpp"
#include "support.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace plumo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string RUN_LOCAL = PLUMO_SOURCE_DIR "/scripts/run-local.sh";
const std::string WORLD = PLUMO_SOURCE_DIR "/scripts/e2e-world.sh";
const std::string BANNER = "Press Ctrl-C to stop";
const std::string DEMO_DIR = "/tmp/plumo-demo-";

// An AMQP port whose neighbours (epmd, TLS) and distribution port (+20000) are free too.
uint16_t free_broker_ports() {
    for (int i = 0; i < 1000; ++i) {
        uint16_t port = free_port();
        if (port <= 25000 && bindable(port + 1) && bindable(port + 2) && bindable(port + 20000)) {
            return port;
        }
    }
    throw std::runtime_error("no free ports for the demo's broker");
}

// What every demo of a test shares: its ports and world ID (a demo started after another finds
// the ports as the other left them), and a build directory of its own holding the deploy tree
// and the guest program, so that the demo builds nothing and logs into a tree of its own. The
// demos' directories are taken down here, too, should a test end with one still running.
class DemoSetup {
  public:
    DemoSetup()
        : slot_(take_router_slot()),
          listen_(free_port()),
          broker_(free_broker_ports()),
          prometheus_(free_port()) {
        fs::create_directories(build() / "tests");
        fs::copy(PLUMO_DEPLOY_DIR, build() / "deploy", fs::copy_options::recursive);
        fs::remove(build() / "deploy/logs/exporter.log");
        fs::copy_file(PLUMO_GUEST_TOOL, build() / "tests/plumo-guest");
        fs::create_directories(build() / "contrib");
        fs::copy_file(PLUMO_VM_HELPER, build() / "contrib/vm_helper");
    }
    ~DemoSetup() {
        for (const auto& dir : dirs_) {
            if (!fs::exists(dir)) continue;
            run_process({"bash", WORLD, "down", dir + "/host"}, {}, 180s);
            fs::remove_all(dir);
        }
    }
    DemoSetup(const DemoSetup&) = delete;
    DemoSetup& operator=(const DemoSetup&) = delete;

    // Our environment with the demo's settings.
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (!std::string_view(*e).starts_with("PLUMO_DEMO_")) env.emplace_back(*e);
        }
        env.push_back("PLUMO_DEMO_LISTEN=127.0.0.1:" + std::to_string(listen_));
        env.push_back("PLUMO_DEMO_AMQP_PORT=" + std::to_string(broker_));
        env.push_back("PLUMO_DEMO_LIBVIRT_PORT=" + std::to_string(slot_.id));
        env.push_back("PLUMO_DEMO_PROMETHEUS_PORT=" + std::to_string(prometheus_));
        env.push_back("PLUMO_DEMO_BUILD_DIR=" + build().string());
        env.push_back("PLUMO_DEMO_PREBUILT=1");
        return env;
    }
    fs::path root() const { return scratch_.path(); }
    void remember(const std::string& demo_dir) { dirs_.push_back(demo_dir); }

    // What the demos' world may leave outside their directories: network namespaces, links
    // (the router's veth, the guests' taps) and ports something still answers on; empty when
    // nothing.
    std::string world_leftovers() const {
        const std::string id = std::to_string(slot_.id);
        std::string left;
        if (run_process({"ip", "netns", "list"}).out.find("plumo-" + id + "-") != std::string::npos)
            left += "network namespaces plumo-" + id + "-*\n";
        std::string links = run_process({"ip", "-o", "link"}).out;
        for (const std::string& link : {"pe" + id, "pv" + id}) {
            if (links.find(link) != std::string::npos) left += "links " + link + "*\n";
        }
        for (int port : {int{listen_}, int{slot_.id}, int{prometheus_}, broker_ + 0, broker_ + 1,
                         broker_ + 2, broker_ + 20000}) {
            if (wait_for_port(static_cast<uint16_t>(port), 100ms)) {
                left += "port " + std::to_string(port) + " answers\n";
            }
        }
        return left;
    }

  private:
    fs::path build() const { return root() / "build"; }

    RouterSlot slot_;
    uint16_t listen_;
    uint16_t broker_;
    uint16_t prometheus_;
    TempDir scratch_;
    std::vector<std::string> dirs_;
};

enum class Console {
    // A terminal of its own, the output through `2>&1 | tee`: the terminal can be closed, and
    // Ctrl-C typed on it ends tee as well as the demo.
    terminal_through_tee,
    // No terminal (setsid), the output into a pipe that the test reads.
    pipe,
};

struct ProcStat {
    char state = '?';
    pid_t session = -1;
};

std::optional<ProcStat> proc_stat(const fs::path& proc) {
    std::string stat = read_file(proc / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcStat s;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &s.state, &ppid, &pgrp, &s.session) !=
        4) {
        return std::nullopt;
    }
    return s;
}

// One run of scripts/run-local.sh in a session of its own, its output read as it comes.
class Demo {
  public:
    Demo(DemoSetup& setup, Console console) : setup_(setup), console_(console) {
        std::vector<std::string> args{"bash"};
        if (console == Console::terminal_through_tee) {
            args.insert(args.end(), {"-c", "bash \"$0\" 2>&1 | tee demo.out", RUN_LOCAL});
        } else {
            args.push_back(RUN_LOCAL);
        }
        std::vector<std::string> env = setup.environment();
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string cwd = setup.root().string();

        std::string terminal_name;
        int out_write = -1;
        if (console == Console::terminal_through_tee) {
            output_ = util::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
            char name[128] = {};
            if (!output_ || ::grantpt(output_.get()) != 0 || ::unlockpt(output_.get()) != 0 ||
                ::ptsname_r(output_.get(), name, sizeof name) != 0) {
                throw std::runtime_error("no pseudo-terminal");
            }
            terminal_name = name;
        } else {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            output_ = util::UniqueFd(fds[0]);
            out_write = fds[1];
        }
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // As a shell started from a terminal would have them, whatever the test inherited.
            for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::setsid();
            int in = -1, out = -1;
            if (console == Console::terminal_through_tee) {
                in = out = ::open(terminal_name.c_str(), O_RDWR);  // the controlling terminal
                ::ioctl(in, TIOCSCTTY, 0);
            } else {
                in = ::open("/dev/null", O_RDONLY);
                out = out_write;
            }
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (in > 2) ::close(in);
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::execve("/bin/bash", argv.data(), envp.data());
            ::_exit(127);
        }
        if (out_write >= 0) ::close(out_write);
        reader_ = std::thread([this] { read_output(); });
    }

    ~Demo() {
        // A demo still running when the test gives up is asked to stop as its user would.
        if (!remains().empty()) {
            if (console_ == Console::terminal_through_tee) {
                hang_up();
            } else {
                ::kill(pid_, SIGTERM);
            }
            eventually([&] { return remains().empty(); }, 120s, 500ms);
        }
        stop_reading();
        reap(true);
    }
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_text_;
    }

    // Waits for the banner that says everything is up, and learns the demo's directory.
    bool wait_until_up(std::chrono::seconds timeout) {
        // A script that has ended will print nothing more: no need to wait out the time.
        if (!eventually(
                [&] {
                    reap(false);
                    return reaped_ || output().find(BANNER) != std::string::npos;
                },
                timeout, 250ms) ||
            output().find(BANNER) == std::string::npos) {
            return false;
        }
        std::string text = output();
        size_t at = text.find("--cacert " + DEMO_DIR);
        if (at == std::string::npos) return false;
        at += std::string("--cacert ").size();
        dir_ = text.substr(at, DEMO_DIR.size() + 6);
        setup_.remember(dir_);
        return true;
    }
    const std::string& dir() const { return dir_; }

    // Ctrl-C typed on its terminal.
    void interrupt() { ASSERT_EQ(::write(output_.get(), "\x03", 1), 1); }
    // Its terminal closed: the kernel hangs the session up.
    void hang_up() {
        stop_reading();
        output_.reset();
    }
    // The script killed outright: no trap runs, nothing is cleaned up.
    void kill_script() {
        ::kill(pid_, SIGKILL);
        reap(true);
    }

    // What is left of the demo: processes of its session or naming its directory, and the
    // directory itself; empty when nothing.
    std::string remains() {
        reap(false);
        std::string left;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::optional<ProcStat> stat = proc_stat(entry.path());
            if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
            std::string cmdline = read_file(entry.path() / "cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (stat->session == pid_ ||
                (!dir_.empty() && cmdline.find(dir_) != std::string::npos)) {
                left += "process " + name + ": " + cmdline.substr(0, 200) + "\n";
            }
        }
        if (!dir_.empty() && fs::exists(dir_)) left += "directory " + dir_ + "\n";
        return left;
    }

  private:
    void read_output() {
        char buffer[4096];
        while (!stop_) {
            pollfd p{output_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
            if (n <= 0) return;  // end of the pipe, or the terminal's last user gone (EIO)
            std::lock_guard lock(mutex_);
            output_text_.append(buffer, static_cast<size_t>(n));
        }
    }
    void stop_reading() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    void reap(bool wait) {
        if (reaped_) return;
        if (::waitpid(pid_, nullptr, wait ? 0 : WNOHANG) == pid_) reaped_ = true;
    }

    DemoSetup& setup_;
    Console console_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    util::UniqueFd output_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string output_text_;
    std::string dir_;
};

// The demo cleans up however it ends: its terminal closed with the output going through a pipe
// (so the clean-up writes where nobody reads); killed outright, which leaves its world
// running, but the next demo stops that and comes up on the same ports; and Ctrl-C, typed
// where it also ends the pipe's reader, then leaves nothing of either.
TEST(Demo, CleansUpHoweverItEnds) {
    DemoSetup setup;
    {
        SCOPED_TRACE("terminal closed");
        Demo closed(setup, Console::terminal_through_tee);
        ASSERT_TRUE(closed.wait_until_up(300s)) << closed.output();
        // virsh on a terminal asks for a polkit agent that no one runs, once per call.
        EXPECT_EQ(closed.output().find("polkit"), std::string::npos) << closed.output();
        closed.hang_up();
        EXPECT_TRUE(eventually([&] { return closed.remains().empty(); }, 180s, 500ms))
            << closed.remains();
        EXPECT_EQ(setup.world_leftovers(), "");
    }

    Demo killed(setup, Console::pipe);
    ASSERT_TRUE(killed.wait_until_up(300s)) << killed.output();
    killed.kill_script();
    ASSERT_NE(killed.remains(), "");

    Demo next(setup, Console::terminal_through_tee);
    ASSERT_TRUE(next.wait_until_up(300s)) << next.output();
    EXPECT_NE(next.output().find("a previous demo's script is gone; stopping what it left in " +
                                 killed.dir()),
              std::string::npos)
        << next.output();
    EXPECT_EQ(killed.remains(), "");
    next.interrupt();
    EXPECT_TRUE(eventually([&] { return next.remains().empty(); }, 180s, 500ms)) << next.remains();
    EXPECT_EQ(killed.remains(), "");
    EXPECT_EQ(setup.world_leftovers(), "");
}

}  // namespace
}  // namespace plumo::testing
