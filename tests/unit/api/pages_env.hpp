#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support.hpp"

namespace plumo::testing {

// The handlers read their pages from "../static" relative to the working directory, once
// per process: every test of this executable runs from bin/ of a tree with these pages.
inline const std::string ROOT_PAGE = "<!DOCTYPE html><p>root ✓</p>";
inline const std::string NOTFOUND_PAGE = "<!DOCTYPE html><p>not found</p>";
inline const std::string BADGATEWAY_PAGE = "<!DOCTYPE html><p>bad gateway</p>";
inline const std::string FORBIDDEN_PAGE = "<!DOCTYPE html><p>forbidden</p>";

inline void enter_page_tree() {
    static TempDir tree;
    static bool entered = [] {
        std::filesystem::create_directories(tree.path() / "bin");
        std::filesystem::create_directories(tree.path() / "static");
        write_file(tree.path() / "static/root.html", ROOT_PAGE);
        write_file(tree.path() / "static/notfound.html", NOTFOUND_PAGE);
        write_file(tree.path() / "static/badgateway.html", BADGATEWAY_PAGE);
        write_file(tree.path() / "static/forbidden.html", FORBIDDEN_PAGE);
        return ::chdir((tree.path() / "bin").c_str()) == 0;
    }();
    (void)entered;
}

}  // namespace plumo::testing
