// Logger: structured text lines "time=… level=… msg=… key=value …".
//
//   Logger log(writer, Level::Debug);
//   log.Info("сессия запущена", {{"server", name}, {"paths", 2}});
//   auto sub = log.With({{"game", "pubg"}});   // attributes repeated on every line
//
// Each record is one Write() of the line plus its line feed. Messages and values are quoted
// (Go %q) when empty or when they hold a space, '=', '"' or a non-printable character.
// Thread safety: a Logger is immutable; the Writer must accept concurrent Write calls.
#pragma once

#include "internal/core/clock.h"
#include "internal/core/error.h"

#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vb::core {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Go's Duration.String: "1.5s", "250ms", "2m3s", "0s".
std::string formatDuration(Duration d);

struct Attr {
  std::string Key;
  std::string Value;

  Attr(std::string k, std::string_view v) : Key(std::move(k)), Value(v) {}
  Attr(std::string k, const char* v) : Key(std::move(k)), Value(v) {}
  Attr(std::string k, const std::string& v) : Key(std::move(k)), Value(v) {}
  Attr(std::string k, bool v) : Key(std::move(k)), Value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Attr(std::string k, T v)
      : Key(std::move(k)), Value(std::to_string(v)) {}
  Attr(std::string k, double v);
  Attr(std::string k, const Error& e) : Key(std::move(k)), Value(e.text()) {}
  Attr(std::string k, Duration d) : Key(std::move(k)), Value(formatDuration(d)) {}
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view chunk) = 0;
};

// Writes to standard error (command-line programs).
std::shared_ptr<Writer> StderrWriter();
// Sends every chunk to each of the given writers.
std::shared_ptr<Writer> TeeWriter(std::vector<std::shared_ptr<Writer>> ws);

// One formatted record, without the line feed.
std::string FormatRecord(WallTime t, Level lvl, std::string_view msg, const std::vector<Attr>& pre,
                         std::initializer_list<Attr> attrs);

class Logger {
 public:
  // Discards everything.
  Logger() = default;
  Logger(std::shared_ptr<Writer> w, Level min) : w_(std::move(w)), min_(min) {}

  Logger With(std::initializer_list<Attr> attrs) const;
  bool Enabled(Level l) const { return w_ && l >= min_; }

  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }

 private:
  std::shared_ptr<Writer> w_;
  Level min_ = Level::Info;
  std::vector<Attr> pre_;
};

// The process-wide default logger: what a component writes to when it is given no logger. It
// starts as standard error at level Info; a program replaces it once its own journal exists.
// Both may be called from any thread.
Logger DefaultLogger();
void SetDefaultLogger(Logger l);

}  // namespace vb::core
