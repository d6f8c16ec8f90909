#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <string>
#include <thread>

#include "support.hpp"

namespace plumo::testing {

// `to` replaced by `text` the way rotation tools and careful editors do it: written aside,
// then renamed over, so that a reader never sees half of it.
inline void replace_file(const std::filesystem::path& to, const std::string& text) {
    std::filesystem::path aside = to.string() + ".new";
    write_file(aside, text);
    std::filesystem::rename(aside, to);
}

// An io_context run by a thread of its own until the end of the scope, for what watches files
// on a timer.
struct IoThread {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread runner{[this] { io.run(); }};

    ~IoThread() {
        work.reset();
        io.stop();
        runner.join();
    }
};

}  // namespace plumo::testing
