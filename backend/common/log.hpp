#pragma once

#include <string_view>

namespace wandrel::logging {

enum class Level { debug, info, warning, error };

// Lowest level that is written; info unless changed at start-up.
void set_threshold(Level level);

// Reads WANDREL_LOG ("debug", "info", "warning" or "error") when set.
void threshold_from_environment();

// One line on standard error: local date and time with milliseconds, the
// logger's name, the level's name and the message, separated by spaces.
void write(std::string_view logger, Level level, std::string_view message);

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
