// Test helpers of the install package: a scratch root that every system path goes under, a
// home whose XDG folders point into it, and a System that records what it was asked.
#pragma once

#include "internal/install/files.h"
#include "internal/install/install.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vb::install::testing {

class ScratchRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.Path();
    SetRoot(root_);
    home_ = root_ + "/home/user";
    std::filesystem::create_directories(home_ + "/Desktop");
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    SetRoot("");
  }
  static void write(const std::string& path, const std::string& text) {
    ASSERT_FALSE(writeInstalled(path, text, 0644)) << path;
  }
  static bool exists(const std::string& path) { return std::filesystem::exists(path); }

  vb::testutil::ScratchDir scratch_{"vb-install"};  // removed after TearDown
  std::string root_, home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A service manager and netfilter that answer as told and remember each call.
class FakeSystem : public System {
 public:
  bool systemd = true;
  bool enabled = true;
  bool active = true;
  bool failChains = false;
  std::vector<std::string> calls;

  bool SystemdRunning() override { return systemd; }
  core::Result<int> Systemctl(const std::vector<std::string>& args) override {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    if (args[0] == "is-enabled") return enabled ? 0 : 1;
    if (args[0] == "is-active") return active ? 0 : 3;
    return 0;
  }
  core::Error RemoveChain(const std::string& table, const std::string& chain) override {
    calls.push_back("chain " + table + " " + chain);
    return failChains ? core::Error::New("iptables: нет прав") : core::Error();
  }
};

}  // namespace vb::install::testing
