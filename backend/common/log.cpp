#include "log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "backend/platform/calendar_time.hpp"

namespace wandrel::logging {
namespace {

std::atomic<Level> threshold{Level::info};

constexpr std::string_view CAPTURED_LOGGER = "wandrel.device";

// Lines from the loop and the worker threads alike.
std::mutex capture_mutex;
std::deque<std::string> capture_lines;
std::size_t capture_bytes = 0;
std::size_t capture_dropped = 0;

bool captured_logger(std::string_view logger) {
    return logger.starts_with(CAPTURED_LOGGER) &&
           (logger.size() == CAPTURED_LOGGER.size() || logger[CAPTURED_LOGGER.size()] == '.');
}

void keep(std::string line) {
    if (line.size() > CAPTURE_LINE_BYTES)
        line.resize(CAPTURE_LINE_BYTES);
    std::lock_guard lock(capture_mutex);
    capture_bytes += line.size();
    capture_lines.push_back(std::move(line));
    while (capture_lines.size() > CAPTURE_LINES || capture_bytes > CAPTURE_BYTES) {
        capture_bytes -= capture_lines.front().size();
        capture_lines.pop_front();
        ++capture_dropped;
    }
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO";
        case Level::warning:
            return "WARNING";
        case Level::error:
            return "ERROR";
    }
    return "INFO";
}

}  // namespace

void set_threshold(Level level) {
    threshold = level;
}

void threshold_from_environment() {
    const char* value = std::getenv("WANDREL_LOG");
    const std::string_view wanted = value ? value : "";
    for (Level level : {Level::debug, Level::info, Level::warning, Level::error})
        if (wanted.size() == level_name(level).size() &&
            std::equal(wanted.begin(), wanted.end(), level_name(level).begin(),
                       [](char a, char b) { return std::toupper(a) == b; }))
            set_threshold(level);
}

void begin_capture() {
    std::lock_guard lock(capture_mutex);
    capture_lines.clear();
    capture_bytes = 0;
    capture_dropped = 0;
}

Captured captured() {
    std::lock_guard lock(capture_mutex);
    return Captured{{capture_lines.begin(), capture_lines.end()}, capture_dropped};
}

void write(std::string_view logger, Level level, std::string_view message) {
    const bool shown = level >= threshold.load();
    const bool kept = captured_logger(logger);
    if (!shown && !kept)
        return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    const std::tm local = platform::local_time(secs);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::string line;
    line.reserve(64 + message.size());
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
    line.append(stamp).append(ms).append(" ").append(logger).append(" ");
    line.append(level_name(level)).append(" ").append(message);
    if (kept)
        keep(line);
    if (!shown)
        return;
    line.append("\n");
    // Lines from the loop and the shell's thread must not interleave.
    static std::mutex out;
    std::lock_guard lock(out);
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Windows' C library buffers stderr that is not a console: whoever reads
    // the pipe would see nothing until the end.
    std::fflush(stderr);
}

}  // namespace wandrel::logging
