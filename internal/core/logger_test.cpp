/*
 * Checks the exact text of records with fixed times and zones, the level filter with inherited
 * attributes, and the units of formatted durations. Line layout is tested on FormatRecord
 * directly, since Log stamps the current time; the Logger itself writes to an in-memory writer.
 */
#include "internal/core/logger.h"

#include <gtest/gtest.h>

#include <regex>

namespace vb::core {
namespace {

class Capture : public Writer {
 public:
  void Write(std::string_view c) override { out.append(c); }
  std::string out;
};

TEST(Logger, LineFormatAndQuoting) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so tzset follows each change.
  tzset();
  // 1700000000 is 2023-11-14T22:13:20 UTC; the 7 ms exercise the padding to .007.
  WallTime t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
  std::string line = FormatRecord(t, Level::Warn, "путь недоступен", {{"server", "de 1"}},
                                  {{"err", Error::New("a=b")},
                                   {"port", 5000},
                                   {"on", true},
                                   {"empty", ""},
                                   {"q", "say \"hi\""},
                                   {"plain", "x/y:z"},
                                   {"ctl", "a\tb"}});
  EXPECT_EQ(line,
            "time=2023-11-14T22:13:20.007Z level=WARN msg=\"путь недоступен\" server=\"de 1\" "
            "err=\"a=b\" port=5000 on=true empty=\"\" q=\"say \\\"hi\\\"\" plain=x/y:z "
            "ctl=\"a\\tb\"");
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  line = FormatRecord(t, Level::Info, "ok", {}, {});
  EXPECT_EQ(line, "time=2023-11-15T01:13:20.007+03:00 level=INFO msg=ok");
  unsetenv("TZ");
  tzset();
}

TEST(Logger, LevelsWithAndOneWritePerRecord) {
  auto cap = std::make_shared<Capture>();
  Logger log(cap, Level::Info);
  log.Debug("hidden");
  EXPECT_TRUE(cap->out.empty());
  auto sub = log.With({{"game", "pubg"}});
  sub.Error("стоп", {{"count", 2}});
  // The time is the current one, so the pattern accepts any text there; стоп stays bare because
  // its letters are printable.
  std::regex re(R"(^time=\S+ level=ERROR msg=стоп game=pubg count=2\n$)");
  EXPECT_TRUE(std::regex_match(cap->out, re)) << cap->out;
  Logger().Error("discarded");  // no writer: nothing happens
}

TEST(Logger, DurationText) {
  using namespace std::chrono;
  EXPECT_EQ(formatDuration(0ns), "0s");
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
  EXPECT_EQ(formatDuration(250ms), "250ms");
  EXPECT_EQ(formatDuration(123s), "2m3s");
  // 1500 µs is 1500000 ns, past the 1000000 limit, so it is written in ms.
  EXPECT_EQ(formatDuration(1500us), "1.5ms");
}

}  // namespace
}  // namespace vb::core
