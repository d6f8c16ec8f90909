#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support.hpp"

namespace plumo::testing {

// A stand-in for the host helper: records its arguments NUL-separated in `args`, then prints
// `output` and exits with `status`.
class FakeHelper {
  public:
    explicit FakeHelper(const std::string& output, int status = 0) {
        write_file(dir_.path() / "output", output);
        write_file(path(), "#!/bin/bash\nprintf '%s\\0' \"$@\" > '" + args_path().string() +
                               "'\ncat '" + (dir_.path() / "output").string() + "'\nexit " +
                               std::to_string(status) + "\n");
        std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
    }

    std::filesystem::path path() const { return dir_.path() / "vm_helper"; }
    std::filesystem::path args_path() const { return dir_.path() / "args"; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // The arguments of the last run.
    std::vector<std::string> args() const {
        std::string all = read_file(args_path());
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t nul; (nul = all.find('\0', start)) != all.npos; start = nul + 1) {
            parts.push_back(all.substr(start, nul - start));
        }
        return parts;
    }

  private:
    TempDir dir_;
};

}  // namespace plumo::testing
