#include "logging.hpp"

#include <spdlog/details/fmt_helper.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace plumo::logging {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::warn:
            return "WARN";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::debug:
            return "DEBUG";
        default:
            return "TRACE";
    }
}

// spdlog's own level names are lower case ("warning"); the log format wants ERROR/WARN/...
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        auto name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

// One file, one lock per line, one flush per line. spdlog's basic_file_sink would create
// missing directories, which the service must not do, so the file is opened here.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit FileSink(std::FILE* file) : file_(file) {}
    ~FileSink() override { std::fclose(file_); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        errno = 0;
        bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
        ok = (std::fflush(file_) == 0) && ok;
        if (!ok) {
            int err = errno;
            std::clearerr(file_);
            report_failure(msg, std::string_view(line.data(), line.size()), err);
        }
    }
    void flush_() override { std::fflush(file_); }

  private:
    static void report_failure(const spdlog::details::log_msg& msg, std::string_view line,
                               int err) {
        std::string text = "Error performing logging.\n    Attempted to log: ";
        text.append(line);
        if (text.back() != '\n') text.push_back('\n');
        text += "    Record: level=";
        text += level_name(msg.level);
        text += " target=";
        text.append(msg.logger_name.data(), msg.logger_name.size());
        text += " message=";
        text.append(msg.payload.data(), msg.payload.size());
        text += "\n    Error: ";
        text += err != 0 ? std::generic_category().message(err) : "write failed";
        text += "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    std::FILE* file_;
};

constexpr std::array<std::string_view, 5> TARGET_NAMES = {"plumo_exporter", "libvirt", "ssh",
                                                          "amqp", "http"};

struct Loggers {
    std::array<std::shared_ptr<spdlog::logger>, TARGET_NAMES.size()> by_target;
};

std::atomic<Loggers*> g_loggers{nullptr};
std::mutex g_setup_mutex;

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error:
            return spdlog::level::err;
        case Level::warn:
            return spdlog::level::warn;
        case Level::info:
            return spdlog::level::info;
        case Level::debug:
            return spdlog::level::debug;
        case Level::trace:
            break;
    }
    return spdlog::level::trace;
}

}  // namespace

std::error_code setup_logging() {
    return setup_logging_at(LOG_FILE);
}

std::error_code setup_logging_at(const std::string& path) {
    std::lock_guard lock(g_setup_mutex);
    if (g_loggers.load() != nullptr) {
        return std::make_error_code(std::errc::device_or_resource_busy);
    }
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (file == nullptr) {
        return {errno, std::generic_category()};
    }
    auto sink = std::make_shared<FileSink>(file);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%S.%e%z] %* %n: %v");
    sink->set_formatter(std::move(formatter));
    // Lives for the rest of the process: loggers are never replaced or closed.
    static Loggers loggers;
    for (size_t i = 0; i < TARGET_NAMES.size(); ++i) {
        auto logger = std::make_shared<spdlog::logger>(std::string(TARGET_NAMES[i]), sink);
        logger->set_level(spdlog::level::debug);
        loggers.by_target[i] = std::move(logger);
    }
    g_loggers.store(&loggers);
    return {};
}

bool enabled(Level level) {
    return g_loggers.load() != nullptr && level <= Level::debug;
}

void log(Level level, Target target, std::string_view message) {
    Loggers* loggers = g_loggers.load();
    if (loggers == nullptr || level > Level::debug) return;
    loggers->by_target[static_cast<size_t>(target)]->log(
        to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace plumo::logging
