/*
 * Formats each record into one line and passes it to a process-wide sink, or writes it to standard
 * error when no sink is set. Log checks the level first, builds the line without holding the lock,
 * and locks only to fetch the clock and to deliver. Sink, clock and minimum level are global, so
 * whoever replaces one must put the old one back; LogCapture does this for sink and level when it
 * is destroyed.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/quote.h"
#include "base/utf8.h"

namespace ostrel::base {

namespace {

struct LogState {
  std::mutex mu;  // guards sink and clock, and serialises writes
  LogSink sink;
  std::shared_ptr<Clock> clock;
};

LogState& State() {
  static auto* state = new LogState();  // never destroyed: logging works during exit
  return *state;
}

// Atomic and outside the mutex, so a call below the minimum returns without locking.
std::atomic<int> min_level{static_cast<int>(LogLevel::kInfo)};

// ASCII is judged byte by byte; from 0x80 on a whole code point is decoded first, since a space
// such as U+00A0 spans several bytes. Empty text counts as needing quotes so that a value stays
// visible after its '='.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // The replacement rune stands both for invalid UTF-8 and for a U+FFFD really in the text;
    // either one forces quotes.
    if (r.rune == kReplacementRune || IsSpace(r.rune) || !IsPrint(r.rune)) return true;
    i += r.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Called with the log's lock held, so the pieces of a line written in several parts are not mixed
// with another thread's record. An error other than an interrupted call drops the rest of the
// line, as there is nowhere left to report it.
void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// The fraction digits of v / 10^prec, without trailing zeros (Go's duration layout).
std::string Fraction(uint64_t v, int prec, uint64_t* whole) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    // Digits come from the right, so only trailing zeros are skipped; a zero further left must
    // stay. For 1050 and prec 3 the 0 is dropped, then 5 and 0 are put in front, giving ".05" and
    // a whole part of 1.
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  *whole = v;
  return print ? "." + digits : "";
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    uint64_t whole;
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      std::string frac = Fraction(u, 3, &whole);
      out = std::to_string(whole) + frac + "\xc2\xb5s";
    } else {
      std::string frac = Fraction(u, 6, &whole);
      out = std::to_string(whole) + frac + "ms";
    }
  } else {
    uint64_t secs;
    std::string frac = Fraction(u, 9, &secs);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    // Smaller units stay once a larger one is shown: 3723 s gives "1h2m3s", and 3600 s gives
    // "1h0m0s".
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatTimeMillis(Clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Division truncates towards zero, so times before 1970 are shifted to round down and keep the
  // milliseconds in 0 to 999. For -1 ms this gives second -1 and milli 999, that is 23:59:59.999.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int milli = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return buf;
}

LogValue::LogValue(double v) {
  if (std::isnan(v)) {
    text_ = "NaN";
    return;
  }
  if (std::isinf(v)) {
    text_ = v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char sci[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // exponent then decides whether this form is kept or rewritten.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  size_t e = s.find('e');
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    text_.assign(s);
    return;
  }
  // Plain form from the shortest digits.
  std::string_view mant = s.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // Where the decimal point falls, counted in digits from the left. 0.0001 is "1e-04": point is
  // -3, so three zeros go between "0." and the 1. 123456 has point 6 and six digits, so nothing is
  // padded; 1.5 has point 1 and is split after its first digit.
  int point = exp + 1;
  std::string out = neg ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  text_ = std::move(out);
}

const std::string* LogRecord::Field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool LogEnabled(LogLevel level) {
  return static_cast<int>(level) >= min_level.load(std::memory_order_relaxed);
}

void SetLogLevel(LogLevel level) {
  min_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
  if (!LogEnabled(level)) return;
  LogState& st = State();
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard lock(st.mu);
    clock = st.clock;
  }
  // Asked outside the lock; the copied pointer keeps the clock alive even if SetLogClock replaces
  // it meanwhile. Since the time is taken before delivery, records of different threads can arrive
  // slightly out of time order.
  Clock::time_point now = clock ? clock->Now() : Clock::Real()->Now();

  LogRecord rec{level, std::string(msg), {}, {}};
  rec.fields.reserve(fields.size());
  std::string& line = rec.line;
  line.reserve(64 + msg.size() + fields.size() * 24);
  line.append("time=");
  line.append(FormatTimeMillis(now));
  line.append(" level=");
  line.append(LogLevelName(level));
  line.append(" msg=");
  AppendText(line, msg);
  for (const auto& f : fields) {
    line.push_back(' ');
    AppendText(line, f.key);
    line.push_back('=');
    AppendText(line, f.value.text());
    rec.fields.emplace_back(std::string(f.key), f.value.text());
  }
  line.push_back('\n');

  // Held through the sink call: records are delivered one at a time, and a sink that logs or calls
  // SetLogSink would deadlock on this mutex.
  std::lock_guard lock(st.mu);
  if (st.sink) {
    st.sink(rec);
  } else {
    WriteStderr(line);
  }
}

LogSink SetLogSink(LogSink sink) {
  LogState& st = State();
  std::lock_guard lock(st.mu);
  // After the swap the parameter holds the old sink, which goes back to the caller instead of
  // being destroyed under the lock.
  std::swap(st.sink, sink);
  return sink;
}

std::shared_ptr<Clock> SetLogClock(std::shared_ptr<Clock> clock) {
  LogState& st = State();
  std::lock_guard lock(st.mu);
  std::swap(st.clock, clock);
  return clock;
}

struct LogCapture::State {
  mutable std::mutex mu;  // guards records
  std::vector<LogRecord> records;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  previous_level_ = static_cast<LogLevel>(min_level.load());
  SetLogLevel(LogLevel::kDebug);
  // The sink owns a share of the state rather than pointing at the LogCapture, so the records live
  // as long as either does.
  previous_sink_ = SetLogSink([state = state_](const LogRecord& r) {
    std::lock_guard lock(state->mu);
    state->records.push_back(r);
  });
}

// Puts back what the constructor found, so nested captures must end in reverse order; otherwise an
// ended one's sink would be installed again.
LogCapture::~LogCapture() {
  SetLogSink(std::move(previous_sink_));
  SetLogLevel(previous_level_);
}

// Returns a copy, so the caller can go through it while other threads still log.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::optional<LogRecord> LogCapture::Find(std::string_view msg) const {
  std::lock_guard lock(state_->mu);
  for (const auto& r : state_->records) {
    if (r.msg == msg) return r;
  }
  return std::nullopt;
}

}  // namespace ostrel::base
