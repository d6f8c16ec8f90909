#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "logging.hpp"
#include "panic.hpp"
#include "support.hpp"

namespace plumo::logging {
namespace {

using plumo::testing::read_file;
using plumo::testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "last line not terminated";
    return lines;
}

// Each case runs in a child process: the logger can be installed once per process.
TEST(LoggingDeathTest, LineFormatLevelsAndAppend) {
    TempDir dir;
    auto path = dir.path() / "exporter.log";
    plumo::testing::write_file(path, "earlier line\n");
    EXPECT_EXIT(
        {
            if (setup_logging_at(path.string())) std::exit(1);
            if (!setup_logging_at(path.string())) std::exit(2);  // second install must fail
            if (!enabled(Level::debug) || enabled(Level::trace)) std::exit(3);
            error(Target::libvirt, "boom");
            warn(Target::plumo_exporter, "careful");
            info(Target::http, "hello");
            log(Level::debug, Target::amqp, "details");
            log(Level::trace, Target::ssh, "never written");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "earlier line");
    const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d\] (.*)$)");
    const std::vector<std::string> rest = {"ERROR libvirt: boom", "WARN plumo_exporter: careful",
                                           "INFO http: hello", "DEBUG amqp: details"};
    for (size_t i = 0; i < rest.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i + 1], m, stamp)) << lines[i + 1];
        EXPECT_EQ(m[1], rest[i]);
    }
}

TEST(LoggingDeathTest, ZeroOffsetIsWrittenAsPlusZero) {
    TempDir dir;
    auto path = dir.path() / "exporter.log";
    EXPECT_EXIT(
        {
            ::setenv("TZ", "UTC", 1);
            ::tzset();
            if (setup_logging_at(path.string())) std::exit(1);
            info(Target::plumo_exporter, "utc");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(read_file(path).find("+00:00] INFO plumo_exporter: utc"), std::string::npos);
}

TEST(LoggingDeathTest, ConcurrentLinesNeverInterleave) {
    TempDir dir;
    auto path = dir.path() / "exporter.log";
    EXPECT_EXIT(
        {
            if (setup_logging_at(path.string())) std::exit(1);
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([t] {
                    std::string msg = "thread " + std::to_string(t) + " " + std::string(300, 'x');
                    for (int i = 0; i < 300; ++i) info(Target::libvirt, msg);
                });
            }
            for (auto& t : threads) t.join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 1200u);
    const std::regex line(R"(^\[[^\]]+\] INFO libvirt: thread [0-3] x{300}$)");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

TEST(LoggingDeathTest, MissingDirectoryIsNotCreated) {
    TempDir dir;
    auto path = dir.path() / "missing" / "exporter.log";
    EXPECT_TRUE(static_cast<bool>(setup_logging_at(path.string())));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(LoggingDeathTest, FailedWriteIsReportedOnStderr) {
    EXPECT_EXIT(
        {
            if (setup_logging_at("/dev/full")) std::exit(1);
            error(Target::ssh, "lost record");
            info(Target::ssh, "logging goes on");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Error performing logging\\.(.|\n)*lost record(.|\n)*No space left on device(.|\n)*"
        "Error performing logging\\.(.|\n)*logging goes on");
}

TEST(PanicDeathTest, LogsOneLineAndExitsSeventy) {
    TempDir dir;
    auto path = dir.path() / "exporter.log";
    EXPECT_EXIT(
        {
            install_panic_hook();
            if (setup_logging_at(path.string())) std::exit(1);
            plumo::panic("error binding to 0.0.0.0:9100: Address already in use");
        },
        ::testing::ExitedWithCode(70),
        R"(^ERROR plumo_exporter: Panic error panicked at 'error binding to 0\.0\.0\.0:9100: )"
        R"(Address already in use', .*logging_test\.cpp:[0-9]+:[0-9]+, exiting plumo exporter\.)"
        "\n$");
    auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] ERROR plumo_exporter: Panic error "), std::string::npos);
    EXPECT_NE(lines[0].find("error binding to 0.0.0.0:9100: Address already in use"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(logging_test\.cpp:\d+:\d+)")))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(", exiting plumo exporter.")) << lines[0];
}

// Without a log, standard error is the only place the reason can go.
TEST(PanicDeathTest, BeforeLoggingTheLineGoesToStandardErrorAlone) {
    EXPECT_EXIT(
        {
            install_panic_hook();
            plumo::panic("too early");
        },
        ::testing::ExitedWithCode(70),
        R"(^ERROR plumo_exporter: Panic error panicked at 'too early', .*, exiting plumo exporter\.)"
        "\n$");
}

TEST(PanicDeathTest, UncaughtExceptionsAndThreadsTakeTheSameRoad) {
    TempDir dir;
    auto path = dir.path() / "exporter.log";
    EXPECT_EXIT(
        {
            install_panic_hook();
            if (setup_logging_at(path.string())) std::exit(1);
            std::thread([] { throw std::runtime_error("worker blew up"); }).join();
        },
        ::testing::ExitedWithCode(70),
        "^ERROR plumo_exporter: Panic error panicked at 'uncaught exception: worker blew up'");
    EXPECT_NE(read_file(path).find("Panic error panicked at 'uncaught exception: worker blew up'"),
              std::string::npos);
}

}  // namespace
}  // namespace plumo::logging
