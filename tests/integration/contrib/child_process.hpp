#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace plumo::contrib {

// A program started in `cwd` with stdin from /dev/null and both outputs appended to `output`
// (inherited when empty), ended with SIGKILL by its PID when this goes.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const std::filesystem::path& output = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool started() const { return pid_ > 0; }
    // False once it has ended (it is reaped then, and never signalled again).
    bool running();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace plumo::contrib
