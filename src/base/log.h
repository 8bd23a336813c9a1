// The process's structured log: one line per record on standard error, in the text form
//   time=2026-12-30T06:20:30.123Z level=INFO msg="engine serving" socket=/tmp/o.sock version=1.4.0
// Keys and values are written bare unless they are empty or hold a blank, '=', '"', a control
// byte, invalid UTF-8, U+FFFD, or a code point that is a space or does not print; then they are
// quoted with escapes as %q does. Never log a token, a secret or a document's text.
//
//   base::LogInfo("engine serving", {{"socket", path}, {"version", version}});
//   base::LogWarn("user profile not read", {{"error", err}});
//
// Safe from any thread; each record reaches the sink whole. Tests capture records with
// LogCapture.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace ostrel::base {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LogLevelName(LogLevel level);

// Durations as "1h2m3.5s", "1.5ms", "2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// UTC with milliseconds (truncated): "2026-12-30T06:20:30.123Z".
std::string FormatTimeMillis(Clock::time_point t);

// One attribute value, kept as the text it logs as.
class LogValue {
 public:
  LogValue(std::string_view s) : text_(s) {}
  LogValue(const std::string& s) : text_(s) {}
  LogValue(const char* s) : text_(s ? s : "") {}
  LogValue(bool b) : text_(b ? "true" : "false") {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      LogValue(T v)
      : text_(std::to_string(v)) {}
  // The shortest text, in exponent form below 1e-4 and from 1e6 on ("1e+06").
  LogValue(double v);
  LogValue(const Error& e) : text_(e.Message()) {}
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : text_(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  LogValue(Clock::time_point t) : text_(FormatTimeMillis(t)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct LogField {
  std::string_view key;
  LogValue value;
};

// Whether a record of this level is written (the level is at least the minimum).
bool LogEnabled(LogLevel level);
// The minimum level; info at start.
void SetLogLevel(LogLevel level);

void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {});
inline void LogDebug(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  Log(LogLevel::kDebug, msg, fields);
}
inline void LogInfo(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  Log(LogLevel::kInfo, msg, fields);
}
inline void LogWarn(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  Log(LogLevel::kWarn, msg, fields);
}
inline void LogError(std::string_view msg, std::initializer_list<LogField> fields = {}) {
  Log(LogLevel::kError, msg, fields);
}

// A record as logged: its level, message and attribute texts in order, and the line written.
struct LogRecord {
  LogLevel level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string line;  // with its trailing newline
  // The text of the first attribute with this key, or nullptr.
  const std::string* Field(std::string_view key) const;
};

// Receives every record written; called under the log's lock, so it must not log.
using LogSink = std::function<void(const LogRecord&)>;
// Replaces the sink (nullptr: standard error) and returns the previous one.
LogSink SetLogSink(LogSink sink);
// Replaces the clock of the time stamps (nullptr: the real clock) and returns the previous one.
std::shared_ptr<Clock> SetLogClock(std::shared_ptr<Clock> clock);

// For tests: collects the records written while it lives (in place of standard error), and
// lowers the minimum level to debug.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The first record with this message, if any.
  std::optional<LogRecord> Find(std::string_view msg) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  LogSink previous_sink_;
  LogLevel previous_level_;
};

}  // namespace ostrel::base
