#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/file_watch.hpp"
#include "support.hpp"
#include "watched_files.hpp"

namespace plumo::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::IoThread;
using testing::replace_file;

// What the watch keeps in step: the text of a main file, which may name a second file on its
// first line ("include NAME") whose text is joined to it. A text beginning "bad" does not load.
class FileWatchTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    fs::path main = dir.path() / "main.txt";
    fs::path second = dir.path() / "second.txt";

    std::mutex mutex;
    std::string in_force;
    int loads = 0;
    std::vector<std::string> reports;

    void SetUp() override {
        replace_file(main, "first");
        in_force = "first";
    }

    FileWatch::Outcome load() {
        std::lock_guard lock(mutex);
        ++loads;
        std::vector<std::string> files = {main.string()};
        std::string text = testing::read_file(main);
        if (text.starts_with("include ")) {
            files.push_back((dir.path() / text.substr(8)).string());
            text += "+" + testing::read_file(files.back());
        }
        if (text.starts_with("bad") || text.ends_with("+bad")) {
            return {files, [this, text] { reports.push_back(text); }};
        }
        in_force = text;
        return {files, nullptr};
    }

    FileWatch::Load loader() {
        return [this] { return load(); };
    }

    std::string current() {
        std::lock_guard lock(mutex);
        return in_force;
    }
    size_t report_count() {
        std::lock_guard lock(mutex);
        return reports.size();
    }
};

TEST_F(FileWatchTest, AnEditIsLoadedWithinTwoSeconds) {
    IoThread thread;
    FileWatch watch(thread.io, {main.string()}, loader());
    std::this_thread::sleep_for(50ms);
    replace_file(main, "second");
    auto edited = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::eventually([&] { return current() == "second"; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - edited, 2s);
    EXPECT_EQ(report_count(), 0u);
}

TEST_F(FileWatchTest, ABrokenEditKeepsTheLastGoodStateAndIsReportedOncePerBrokenState) {
    boost::asio::io_context io;
    FileWatch watch(io, {main.string()}, loader(), {1h, 0ms});
    replace_file(main, "bad one");
    watch.check_now();  // perhaps a rotation under way: not yet
    EXPECT_EQ(report_count(), 0u);
    watch.check_now();  // the same file, still broken
    watch.check_now();
    watch.check_now();
    ASSERT_EQ(report_count(), 1u);
    EXPECT_EQ(reports[0], "bad one");
    EXPECT_EQ(current(), "first");

    replace_file(main, "mended");
    watch.check_now();
    EXPECT_EQ(current(), "mended");
    // Another broken state is another report, once.
    replace_file(main, "bad two");
    for (int i = 0; i < 4; ++i) watch.check_now();
    ASSERT_EQ(report_count(), 2u);
    EXPECT_EQ(reports[1], "bad two");
    EXPECT_EQ(current(), "mended");
}

TEST_F(FileWatchTest, NothingChangedIsNothingLoaded) {
    boost::asio::io_context io;
    FileWatch watch(io, {main.string()}, loader(), {1h, 0ms});
    for (int i = 0; i < 3; ++i) watch.check_now();
    EXPECT_EQ(loads, 0);
}

// A change is loaded once the files have held still for the settling time, so that a file
// caught while it is being written is not taken.
TEST_F(FileWatchTest, AChangeIsLoadedOnlyOnceItHoldsStill) {
    boost::asio::io_context io;
    FileWatch watch(io, {main.string()}, loader(), {1h, 50ms});
    testing::write_file(main, "hal");
    watch.check_now();
    testing::write_file(main, "half written, then whole");
    watch.check_now();
    EXPECT_EQ(loads, 0);
    watch.check_now();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(current(), "half written, then whole");
}

// The files a load read are the ones watched from then on: a file that the main one names,
// and none that it no longer names.
TEST_F(FileWatchTest, TheFilesALoadNamesAreWatched) {
    boost::asio::io_context io;
    FileWatch watch(io, {main.string()}, loader(), {1h, 0ms});
    replace_file(second, "two");
    replace_file(main, "include second.txt");
    watch.check_now();
    EXPECT_EQ(current(), "include second.txt+two");
    replace_file(second, "three");
    watch.check_now();
    watch.check_now();
    EXPECT_EQ(current(), "include second.txt+three");
    // A rotation that writes the two files a moment apart is no failure.
    replace_file(second, "bad");
    watch.check_now();
    replace_file(second, "four");
    watch.check_now();
    EXPECT_EQ(current(), "include second.txt+four");
    EXPECT_EQ(report_count(), 0u);

    replace_file(main, "alone");
    watch.check_now();
    int loads_before = loads;
    replace_file(second, "five");
    watch.check_now();
    watch.check_now();
    EXPECT_EQ(current(), "alone");
    EXPECT_LE(loads - loads_before, 1);
}

// Checks run every millisecond on another thread while the watch is destroyed: nothing may
// race, and nothing may be loaded or reported once the destructor has returned (what they
// would touch is gone by then).
TEST_F(FileWatchTest, StopsCleanlyWhileChecksRun) {
    IoThread thread;
    auto count = std::make_unique<std::atomic<int>>(0);
    {
        FileWatch watch(thread.io, {main.string()},
                        [this, counter = count.get()]() -> FileWatch::Outcome {
                            if (testing::read_file(main).starts_with("bad")) {
                                return {{main.string()}, [counter] { ++*counter; }};
                            }
                            return {{main.string()}, nullptr};
                        },
                        {1ms, 1ms});
        replace_file(main, "bad");
        EXPECT_TRUE(testing::eventually([&] { return *count == 1; }, 5s));
        replace_file(main, "good again");
    }
    count.reset();
}

}  // namespace
}  // namespace plumo::http
