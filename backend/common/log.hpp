#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wandrel::logging {

enum class Level { debug, info, warning, error };

// Lowest level that is written; info unless changed at start-up.
void set_threshold(Level level);

// Reads WANDREL_LOG ("debug", "info", "warning" or "error") when set.
void threshold_from_environment();

// One line on standard error: local date and time with milliseconds, the
// logger's name, the level's name and the message, separated by spaces.
void write(std::string_view logger, Level level, std::string_view message);

// The lines of the phone's loggers (wandrel.device and those below it) since
// the last begin_capture, at every level whatever the threshold: the protocol
// steps of the latest connect attempt, for a diagnostic report. Bounded: past
// CAPTURE_LINES lines or CAPTURE_BYTES bytes the earliest are dropped (and
// counted); a longer line is cut.
inline constexpr std::size_t CAPTURE_LINES = 2000;
inline constexpr std::size_t CAPTURE_BYTES = 512 * 1024;
inline constexpr std::size_t CAPTURE_LINE_BYTES = 4096;
void begin_capture();
struct Captured {
    std::vector<std::string> lines;  // as written, without the newline
    std::size_t dropped = 0;
};
Captured captured();

class Logger {
  public:
    explicit constexpr Logger(std::string_view name) : name_(name) {}
    void debug(std::string_view m) const { write(name_, Level::debug, m); }
    void info(std::string_view m) const { write(name_, Level::info, m); }
    void warning(std::string_view m) const { write(name_, Level::warning, m); }
    void error(std::string_view m) const { write(name_, Level::error, m); }

  private:
    std::string_view name_;
};

}  // namespace wandrel::logging
