/*
 * Turns log calls into text lines: Logger::Log checks the level, FormatRecord builds the line from
 * time, level, message and attributes, and the finished line goes to the Writer in one call. With
 * copies a logger and extends the copy's attribute list, so the two share a writer but not
 * attributes. The process default sits behind a mutex and is handed out by copy.
 */
#include "internal/core/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <mutex>

namespace vb::core {

Attr::Attr(std::string k, double v) : Key(std::move(k)), Value(fmt::format("{}", v)) {}

std::string formatDuration(Duration d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the lowest int64 would overflow, so one is added before the negation and again as
  // unsigned: -5 becomes 4, then 5.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      std::string f = std::to_string(rest);
      // Puts back the leading zeros that to_string loses: 1050 ns has rest 50, padded to 050 for
      // unit 1000, then trimmed to give 1.05µs.
      f.insert(0, std::to_string(unit).size() - 1 - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t h = u / 3600000000000ULL;
  uint64_t rem = u % 3600000000000ULL;
  uint64_t m = rem / 60000000000ULL;
  rem %= 60000000000ULL;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do, even at zero: 3600 s gives 1h0m0s.
  if (h || m) out += std::to_string(m) + "m";
  out += frac(rem, 1000000000) + "s";
  return out;
}

namespace {

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    out += quote(v);
  } else {
    out += v;
  }
}

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// RFC 3339 local time with milliseconds; "Z" when the offset is zero, as Go writes it.
void appendTime(std::string& out, WallTime t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates toward zero, so a time before 1970 can land a second late; -0.25 s becomes
  // second -1 plus 750 ms.
  if (secs > t) secs -= seconds(1);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
}

class Stderr : public Writer {
 public:
  void Write(std::string_view chunk) override {
    // Held over the whole loop, so a chunk that needs several partial writes is not mixed with
    // another thread's.
    std::lock_guard lk(mu_);
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::write(2, chunk.data() + off, chunk.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

// Takes no lock of its own, so each target must itself accept concurrent writes; entries must not
// be null.
class Tee : public Writer {
 public:
  explicit Tee(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  void Write(std::string_view chunk) override {
    for (auto& w : ws_) w->Write(chunk);
  }

 private:
  std::vector<std::shared_ptr<Writer>> ws_;
};

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  // One shared instance, so every caller locks the same mutex.
  static auto w = std::make_shared<Stderr>();
  return w;
}

namespace {

struct defaultLogger {
  std::mutex mu;
  Logger log{StderrWriter(), Level::Info};  // guarded by mu
};

defaultLogger& processDefault() {
  // Built on first use, so it is ready even for a static initialiser that logs.
  static defaultLogger d;
  return d;
}

}  // namespace

Logger DefaultLogger() {
  auto& d = processDefault();
  std::lock_guard lk(d.mu);
  return d.log;
}

void SetDefaultLogger(Logger l) {
  auto& d = processDefault();
  std::lock_guard lk(d.mu);
  d.log = std::move(l);
}

std::shared_ptr<Writer> TeeWriter(std::vector<std::shared_ptr<Writer>> ws) {
  return std::make_shared<Tee>(std::move(ws));
}

std::string FormatRecord(WallTime t, Level lvl, std::string_view msg, const std::vector<Attr>& pre,
                         std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(128);
  out += "time=";
  appendTime(out, t);
  out += " level=";
  out += levelName(lvl);
  out += " msg=";
  appendValue(out, msg);
  // Attributes from With come first. Keys are written unquoted, so a key must hold no space or
  // '='.
  for (const auto* list : {&pre}) {
    for (const auto& a : *list) {
      out += ' ';
      out += a.Key;
      out += '=';
      appendValue(out, a.Value);
    }
  }
  for (const auto& a : attrs) {
    out += ' ';
    out += a.Key;
    out += '=';
    appendValue(out, a.Value);
  }
  return out;
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.pre_.insert(l.pre_.end(), attrs.begin(), attrs.end());
  return l;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Also false without a writer, which keeps the call through w_ below from dereferencing null.
  if (!Enabled(l)) return;
  std::string line = FormatRecord(std::chrono::system_clock::now(), l, msg, pre_, attrs);
  line += '\n';
  w_->Write(line);
}

}  // namespace vb::core
