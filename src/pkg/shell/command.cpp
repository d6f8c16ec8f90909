#include "pkg/shell/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "util/descriptor_limit.hpp"
#include "util/poll.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace plumo::pkg::shell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* FAILURE_EXIT = "execute command error exit";

struct Pipe {
    util::UniqueFd read;
    util::UniqueFd write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec, so a command started meanwhile by another thread cannot hold our write
    // ends open and keep us from seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// The started child, leader of its own process group. Until it has been reaped it may be
// killed with its group, so anything it spawned goes with it.
class Child {
  public:
    // The pidfd (close-on-exec by nature) turns readable at the exit, so waiting wakes right
    // then. Without one (a kernel before 5.3, no descriptor left) waiting falls back to polling.
    explicit Child(pid_t pid)
        : pid_(pid), exit_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) kill_group();
    }

    // Waits for the exit until `deadline`. Nothing when the deadline passed first; an errno
    // as a negative value when waiting fails.
    std::optional<int> wait_until(Clock::time_point deadline) {
        if (exit_.get() >= 0) {
            // Whatever poll says, the loop below decides: it reaps at once after the exit,
            // gives up at the deadline, and polls on if poll itself failed.
            pollfd exited{exit_.get(), POLLIN, 0};
            util::poll_until(&exited, 1, deadline);
        }
        milliseconds pause(1);
        while (true) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            if (r < 0 && errno != EINTR) return -errno;
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, milliseconds(50));
        }
    }

    void kill_group() {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    pid_t pid_;
    util::UniqueFd exit_;
};

// In the child: hands the errno of the step that failed to the parent, through the pipe
// that the exec would have closed.
[[noreturn]] void report_errno_and_exit(int report) {
    int error = errno;
    ssize_t written = ::write(report, &error, sizeof error);
    (void)written;
    ::_exit(127);
}

// What the child does between vfork and exec: what posix_spawn would (a process group of its
// own, default signal dispositions and an empty mask, stdin from /dev/null, stdout and stderr
// into the pipes) and what it cannot, the descriptor limit the service found at start-up.
// Until the exec it runs on the service's memory while the other threads go on: it makes
// system calls only, writes nothing but its own stack and never returns.
[[noreturn]] void become_bash(char* const argv[], int out, int err, int report,
                              const std::optional<rlimit>& descriptor_limit) {
    // The dup2 copies lose close-on-exec; a pipe end that already is the target keeps it.
    auto onto = [](int fd, int target) {
        return fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    };
    if (::setpgid(0, 0) != 0) report_errno_and_exit(report);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // Fails harmlessly for SIGKILL, SIGSTOP and the C library's own signals.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) report_errno_and_exit(report);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || onto(null, 0) < 0 || onto(out, 1) < 0 || onto(err, 2) < 0)
        report_errno_and_exit(report);
    if (descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &*descriptor_limit) != 0)
        report_errno_and_exit(report);
    ::execvp(argv[0], argv);
    report_errno_and_exit(report);
}

struct Started {
    pid_t pid = -1;
    int error = 0;  // errno when the start failed
};

// Starts "bash -c cmd", found through the search path, with its output into the pipes.
Started start_bash(std::string& cmd, int out, int err) {
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), cmd.data(), nullptr};
    const std::optional<rlimit> descriptor_limit = util::original_descriptor_limit();
    std::optional<Pipe> report = make_pipe();
    if (!report) return {.error = errno};
    // vfork, not fork: copying the address space, only for the exec to drop it, made every
    // helper call cost half as much again. Signals stay blocked until the child has put back
    // the default dispositions, so that no handler of the service runs in the child.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::vfork();
    int fork_error = errno;
    if (pid == 0) become_bash(argv, out, err, report->write.get(), descriptor_limit);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return {.error = fork_error};

    report->write.reset();
    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(report->read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof exec_error)) return {.pid = pid};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {.error = exec_error};
}

struct Output {
    std::string out;
    std::string err;
};

// A NIC list or an address is a few lines; a helper that writes more than this on either
// stream is running away and would otherwise be held in memory in full.
constexpr size_t OUTPUT_CAP = 1024 * 1024;

enum class Drain { done, timed_out, stdout_over_cap, stderr_over_cap };

// Reads both pipes to their end together, so a child that fills one of them never stalls,
// and stops as soon as either has brought more than OUTPUT_CAP bytes. An errno as the error
// of a failing poll or read.
errors::Result<Drain, int> drain(util::UniqueFd& out, util::UniqueFd& err, Output& output,
                                 Clock::time_point deadline) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    const Drain over_cap[2] = {Drain::stdout_over_cap, Drain::stderr_over_cap};
    char buffer[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int ready = util::poll_until(fds, 2, deadline);
        if (ready == 0) return Drain::timed_out;
        if (ready < 0) return errno;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                if (sinks[i]->size() > OUTPUT_CAP) return over_cap[i];
            } else if (n == 0) {
                fds[i].fd = -1;
            } else if (errno != EINTR && errno != EAGAIN) {
                return errno;
            }
        }
    }
    return Drain::done;
}

std::string describe_timeout(milliseconds timeout) {
    return "timed out after " + util::duration_text(timeout) + ", killed with its process group";
}

std::string describe_over_cap(const char* stream) {
    return std::string(stream) + " exceeded " + std::to_string(OUTPUT_CAP / (1024 * 1024)) +
           " MiB, killed with its process group";
}

// The cause of a failure exit: the standard-error text, verbatim, when there is one.
errors::GeneralCause failure_cause(const std::string& err) {
    if (err.empty()) return errors::GeneralCause::plain(FAILURE_EXIT);
    if (auto bad = util::find_utf8_error(err))
        return errors::GeneralCause::decode(util::describe(*bad));
    return errors::GeneralCause::plain(err);
}

}  // namespace

errors::Result<std::string> run_command(std::string cmd, milliseconds timeout) {
    auto fail = [&cmd](errors::GeneralCause cause) {
        return errors::Error(errors::kind::RunCommand{cmd, std::move(cause)});
    };
    Clock::time_point deadline = Clock::now() + timeout;

    std::optional<Pipe> out = make_pipe();
    if (!out) return fail(errors::GeneralCause::os(errno));
    std::optional<Pipe> err = make_pipe();
    if (!err) return fail(errors::GeneralCause::os(errno));

    Started started = start_bash(cmd, out->write.get(), err->write.get());
    if (started.pid < 0) return fail(errors::GeneralCause::os(started.error));
    Child child(started.pid);
    out->write.reset();
    err->write.reset();

    Output output;
    errors::Result<Drain, int> drained = drain(out->read, err->read, output, deadline);
    if (!drained) {
        return fail(errors::GeneralCause::os(drained.error()));
    }
    switch (*drained) {
        case Drain::stdout_over_cap:
            child.kill_group();
            return fail(errors::GeneralCause::plain(describe_over_cap("standard output")));
        case Drain::stderr_over_cap:
            child.kill_group();
            return fail(errors::GeneralCause::plain(describe_over_cap("standard error")));
        case Drain::timed_out:
        case Drain::done:
            break;
    }
    std::optional<int> status;
    if (*drained == Drain::done) status = child.wait_until(deadline);
    if (!status) {
        child.kill_group();
        return fail(errors::GeneralCause::plain(describe_timeout(timeout)));
    }
    if (*status < 0) return fail(errors::GeneralCause::os(-*status));

    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
        if (auto bad = util::find_utf8_error(output.out)) {
            return fail(errors::GeneralCause::decode(util::describe(*bad)));
        }
        return std::move(output.out);
    }
    return fail(failure_cause(output.err));
}

}  // namespace plumo::pkg::shell
