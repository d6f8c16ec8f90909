#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "errors/report.hpp"
#include "pkg/shell/command.hpp"
#include "registry_reading.hpp"
#include "support.hpp"
#include "util/descriptor_limit.hpp"

namespace plumo::pkg::shell {
namespace {

using plumo::testing::failures;

using errors::GeneralCause;
using errors::Result;
using errors::kind::RunCommand;
using namespace std::chrono_literals;

struct Case {
    std::string what;
    std::string cmd;
    std::optional<std::string> output;  // expected success
    GeneralCause cause;                 // expected failure otherwise
};

GeneralCause no_cause() {
    return {};
}

void check(const Case& c, std::chrono::milliseconds timeout = 10s) {
    SCOPED_TRACE(c.what);
    double before = failures<errors::kind::RunCommand>({{"CMD", c.cmd}}).value_or(0);
    Result<std::string> r = run_command(c.cmd, timeout);
    if (c.output) {
        ASSERT_TRUE(r.ok()) << errors::render(r.error());
        EXPECT_EQ(*r, *c.output);
        EXPECT_EQ(failures<errors::kind::RunCommand>({{"CMD", c.cmd}}).value_or(0), before);
        return;
    }
    ASSERT_FALSE(r.ok()) << *r;
    const RunCommand* e = r.error().as<RunCommand>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cmd, c.cmd);
    EXPECT_EQ(e->cause.source, c.cause.source);
    EXPECT_EQ(e->cause.text, c.cause.text);
    // The runner only hands it back; reporting it counts it, under the command line.
    EXPECT_EQ(failures<errors::kind::RunCommand>({{"CMD", c.cmd}}).value_or(0), before);
    errors::report(r.error());
    EXPECT_EQ(failures<errors::kind::RunCommand>({{"CMD", c.cmd}}).value_or(0), before + 1);
}

std::vector<Case> outcome_cases() {
    const std::string bad =
        GeneralCause::decode("invalid utf-8 sequence of 1 bytes from index 2").text;
    return {
        {"exit 0 without output", "true", "", no_cause()},
        {"output byte for byte", "printf 'a  b\\r\\n\\n\\tcaf\\xc3\\xa9\\n\\n'",
         "a  b\r\n\n\tcaf\xc3\xa9\n\n", no_cause()},
        {"stderr ignored on success", "echo warn >&2; printf out", "out", no_cause()},
        {"stderr only, exit 0", "echo only-err >&2", "", no_cause()},
        {"stdin is at end of input", "cat; read -r line; echo \"read=$?\"", "read=1\n", no_cause()},
        {"exit 1 without stderr", "echo ignored; exit 1", std::nullopt,
         GeneralCause::plain("execute command error exit")},
        {"exit 1 with a stderr line", "echo 'no such vm: i-9' >&2; exit 1", std::nullopt,
         GeneralCause::plain("no such vm: i-9\n")},
        {"killed by a signal", "kill -KILL $$", std::nullopt,
         GeneralCause::plain("execute command error exit")},
        {"non-UTF-8 stdout", "printf 'ab\\xff'", std::nullopt, GeneralCause::decode(bad)},
        {"non-UTF-8 stderr on failure", "printf 'ab\\xfe' >&2; exit 3", std::nullopt,
         GeneralCause::decode(bad)},
    };
}

TEST(RunCommand, OutcomesOfRealCommands) {
    for (const Case& c : outcome_cases()) check(c);
}

TEST(RunCommand, CountsEachCommandLineInItsOwnSeries) {
    const std::string cmd = "exit 7 # series " + std::to_string(::getpid());
    errors::report(run_command(cmd).error());
    errors::report(run_command(cmd).error());
    EXPECT_EQ(failures<errors::kind::RunCommand>({{"CMD", cmd}}).value_or(0), 2);
}

bool gone_or_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t paren = line.rfind(')');
    return paren != line.npos && line.substr(paren + 2, 1) == "Z";
}

// A grandchild killed with the group finishes dying on its own time, possibly after the runner
// has returned; one that was spared would live on for its whole minute.
bool ends_within_seconds(pid_t pid) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!gone_or_zombie(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(RunCommand, DrainsBothPipesUpToTheCapWithoutDeadlock) {
    // stderr fills first: a runner that reads stdout to its end before stderr never returns.
    // Exactly 1 MiB on stdout is still within the cap.
    auto start = std::chrono::steady_clock::now();
    Result<std::string> r = run_command(
        "head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o", 20s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 1048576u);
    EXPECT_EQ(r->find_first_not_of('o'), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// A helper that floods either stream is stopped at the first byte past 1 MiB, long before its
// time-out, with everything it started.
TEST(RunCommand, OutputPastTheCapKillsTheProcessGroup) {
    plumo::testing::TempDir dir;
    const std::string pid = (dir.path() / "pid").string();
    const std::string out_cause = "standard output exceeded 1 MiB, killed with its process group";
    const std::string err_cause = "standard error exceeded 1 MiB, killed with its process group";
    struct Case {
        std::string cmd;
        std::string cause;
        bool leaves_a_sleeper;
    };
    const std::vector<Case> cases = {
        {"head -c 1048577 /dev/zero", out_cause, false},
        {"echo fine; head -c 1048577 /dev/zero >&2", err_cause, false},
        {"sleep 60 & echo $! >" + pid + "; yes", out_cause, true},
        {"sleep 60 & echo $! >" + pid + "; yes >&2", err_cause, true},
    };
    for (const auto& [cmd, cause, leaves_a_sleeper] : cases) {
        SCOPED_TRACE(cmd);
        std::filesystem::remove(pid);
        auto start = std::chrono::steady_clock::now();
        check({cmd, cmd, std::nullopt, GeneralCause::plain(cause)}, 20s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        if (!leaves_a_sleeper) {
            continue;
        }
        std::ifstream in(pid);
        pid_t sleeper = 0;
        ASSERT_TRUE(in >> sleeper) << "the sleeper's pid file was not written";
        EXPECT_TRUE(ends_within_seconds(sleeper)) << "pid " << sleeper << " survived";
    }
}

long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

TEST(RunCommand, A40MegabyteFloodLeavesThePeakResidentSetFarBelowIt) {
    // Resets the peak to the present resident set, so the peak below is this run's alone.
    plumo::testing::write_file("/proc/self/clear_refs", "5");
    long before = status_kib("VmRSS");
    Result<std::string> r = run_command("head -c 40000000 /dev/zero", 20s);
    long peak = status_kib("VmHWM");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().as<RunCommand>()->cause.text,
              "standard output exceeded 1 MiB, killed with its process group");
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 8 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

TEST(RunCommand, ChildSeesDefaultSigpipeEvenWhenTheServiceIgnoresIt) {
    struct sigaction old {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    Result<std::string> r = run_command("yes | head -c 4 >/dev/null; echo ${PIPESTATUS[0]}");
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "141\n");  // 128 + SIGPIPE: `yes` was ended by the signal, not by EPIPE
}

// The service raises its own descriptor limit and may block or ignore signals on its threads;
// a helper starts as it would from a shell: the original soft limit, nothing blocked or
// ignored.
TEST(RunCommand, HelperStartsWithTheOriginalDescriptorLimitAndNoSignalsBlocked) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GT(limit.rlim_max, 1000u);
    limit.rlim_cur = 1000;  // a soft limit below the hard one, as a service manager gives
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    util::raise_descriptor_limit();
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, limit.rlim_max);

    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    struct sigaction ignore {};
    struct sigaction old_action {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, &old_action);
    Result<std::string> r =
        run_command("ulimit -Sn; ulimit -Hn; grep -E '^Sig(Blk|Ign)' /proc/self/status");
    ::sigaction(SIGUSR2, &old_action, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "1000\n" + std::to_string(limit.rlim_max) +
                      "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunCommand, BashThatCannotBeStartedIsAnOsError) {
    const char* path = std::getenv("PATH");
    std::string saved = path ? path : "";
    ::setenv("PATH", "/nonexistent-plumo", 1);
    Result<std::string> r = run_command("true");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r.ok());
    const RunCommand* e = r.error().as<RunCommand>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cause.source, GeneralCause::Source::os);
    EXPECT_EQ(e->cause.text, GeneralCause::os(ENOENT).text);
}

void check_time_outs() {
    plumo::testing::TempDir dir;
    const std::string pids = (dir.path() / "pids").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        // ignores SIGTERM, keeps the pipes open and leaves a grandchild behind
        {"stubborn with grandchild",
         "trap '' TERM; sleep 60 & echo $! >" + pids + "; echo $$ >>" + pids + "; wait"},
        // closes its pipes first, so only waiting for the exit can time out
        {"closed pipes", "exec >&- 2>&-; echo $$ >" + pids + "; sleep 60"},
    };
    for (const auto& [what, cmd] : cases) {
        SCOPED_TRACE(what);
        auto start = std::chrono::steady_clock::now();
        Result<std::string> r = run_command(cmd, 700ms);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.ok());
        const RunCommand* e = r.error().as<RunCommand>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->cause.text, "timed out after 700 ms, killed with its process group");
        EXPECT_GE(took, 650ms);
        EXPECT_LT(took, 5s);
        std::ifstream in(pids);
        pid_t pid = 0;
        int seen = 0;
        while (in >> pid) {
            ++seen;
            // reparented grandchildren are reaped by init eventually; they may be zombies now
            EXPECT_TRUE(ends_within_seconds(pid)) << "pid " << pid << " survived";
        }
        EXPECT_GE(seen, 1);
    }
}

TEST(RunCommand, TimeOutKillsTheWholeProcessGroup) {
    check_time_outs();
}

// Descriptors of this process that are pidfds.
int open_pidfds() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().find("pidfd") !=
            std::string::npos) {
            ++count;
        }
    }
    return count;
}

TEST(RunCommand, WaitsForTheExitOnAPidfdItClosesAfterwards) {
    ASSERT_EQ(open_pidfds(), 0);
    std::atomic<bool> done = false;
    std::thread runner([&] {
        EXPECT_TRUE(run_command("sleep 1").ok());
        done = true;
    });
    int seen = 0;
    while (!done && seen == 0) {
        seen = open_pidfds();
        std::this_thread::sleep_for(1ms);
    }
    runner.join();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(open_pidfds(), 0);
}

// Runs `work` on a thread of its own on which pidfd_open fails with ENOSYS, as on a kernel
// before 5.3. The filter is the thread's alone and ends with it.
void without_pidfds(const std::function<void()>& work) {
    std::thread([&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
        ASSERT_EQ(::syscall(SYS_pidfd_open, ::getpid(), 0), -1);
        ASSERT_EQ(errno, ENOSYS);
        work();
    }).join();
}

TEST(RunCommand, WithoutPidfdsWaitingPollsToTheSameOutcomes) {
    without_pidfds([] {
        for (const Case& c : outcome_cases()) check(c);
        check_time_outs();
        EXPECT_EQ(open_pidfds(), 0);
    });
}

}  // namespace
}  // namespace plumo::pkg::shell
