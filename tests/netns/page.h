// The page's side of a VornaBoost --headless bridge, for the namespace tests that drive the
// program the way its page does: the page's address from what the program printed, calls of
// bound methods and the events that come between their answers.
//
//   auto url = pageAddress(readFile(log));     // nullopt until the program has printed it
//   Page page;
//   page.Open(topo, "client", url->Port, url->Token);
//   auto r = page.Call("Start");            // {"id", "result", "error"}
//   page.WaitEvent("stats", 5s);
//
// Thread safety: one Page per thread.
#pragma once

#include "internal/shell/testing_client.h"
#include "tests/netns/netns.h"
#include "tests/netns/testutil.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vb::netns {

// The address a headless program prints for its page.
struct PageAddress {
  uint16_t Port = 0;
  std::string Token;
};
inline std::optional<PageAddress> pageAddress(const std::string& printed) {
  static const std::regex url(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
  std::smatch m;
  if (!std::regex_search(printed, m, url)) return std::nullopt;
  return PageAddress{static_cast<uint16_t>(std::stoi(m[1].str())), m[2].str()};
}

// The page's side of the bridge: calls, and the events that arrive between their answers, in
// the order they came. Every wait is bounded by its own limit (plus at most the client's read
// timeout, for a program that falls silent).
class Page {
 public:
  using json = nlohmann::json;
  using SteadyClock = std::chrono::steady_clock;

  struct Event {
    std::string name;
    json data;
  };

  // Connects from inside the host's namespace, where the program listens on its loopback.
  bool Open(Topology& t, const std::string& host, uint16_t port, const std::string& token) {
    auto g = t.Enter(host);
    return ws_.Connect(port, "/bridge?token=" + token, "http://127.0.0.1:" + std::to_string(port));
  }

  // Calls a bound method and returns its whole answer ({"id", "result", "error"}); nullopt when
  // the connection ended or no answer came within `limit`.
  std::optional<json> Call(const std::string& method, json args = json::array(),
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (closed_) return std::nullopt;
    const int id = ++lastID_;
    ws_.Call(id, method, std::move(args));
    return readUntil([id](const json& m) { return m.contains("id") && m["id"] == id; }, limit);
  }

  // Reads until an event of that name arrives; nullopt when none came within `limit`.
  std::optional<json> WaitEvent(const std::string& name, std::chrono::milliseconds limit) {
    auto m = readUntil([&](const json& m) { return m.value("event", "") == name; }, limit);
    if (!m) return std::nullopt;
    return (*m)["data"];
  }

  // Keeps reading events while `more` holds, for at most `limit`.
  void ReadWhile(const std::function<bool()>& more, std::chrono::milliseconds limit) {
    readUntil([&](const json&) { return !more(); }, limit);
  }

  // True once the program has closed the connection (within `limit`).
  bool WaitClosed(std::chrono::milliseconds limit) {
    readUntil([](const json&) { return false; }, limit);
    return closed_;
  }

  // A position in the events read so far, for EventsSince.
  size_t Mark() const { return events_.size(); }
  std::vector<json> EventsSince(size_t mark, const std::string& name) const {
    std::vector<json> out;
    for (size_t i = mark; i < events_.size(); ++i) {
      if (events_[i].name == name) out.push_back(events_[i].data);
    }
    return out;
  }
  // The "state" of each "status" event since the mark.
  std::vector<std::string> StatesSince(size_t mark) const {
    std::vector<std::string> out;
    for (const auto& d : EventsSince(mark, "status")) out.push_back(d.value("state", "?"));
    return out;
  }

 private:
  // Reads until `done` holds for a message (returned; events are kept either way), the
  // connection ends or the limit passes.
  std::optional<json> readUntil(const std::function<bool(const json&)>& done,
                                std::chrono::milliseconds limit) {
    const auto until = SteadyClock::now() + limit;
    while (!closed_ && SteadyClock::now() < until) {
      auto m = ws_.Read();
      if (!m) {
        closed_ = true;
        break;
      }
      if (m->contains("event")) {
        events_.push_back({(*m)["event"].get<std::string>(), m->value("data", json())});
      }
      if (done(*m)) return m;
    }
    return std::nullopt;
  }

  shell::testing::WsClient ws_;
  int lastID_ = 0;
  bool closed_ = false;
  std::vector<Event> events_;
};

// Starts `VornaBoost --headless` on a host, its settings under dir/config and a private runtime
// folder dir/run (the single-instance lock wants one closed to others; it also keeps this copy
// apart from any other VornaBoost on the machine), its output into `log`, and opens the page's
// connection to the address it printed. Returns an empty text, or what went wrong (the program
// printed no address within 10 s, or the bridge refused the page).
inline std::string launchHeadless(Topology& t, const std::string& host, const std::string& dir,
                                  const std::string& log, std::unique_ptr<Process>& program,
                                  std::unique_ptr<Page>& page) {
  page.reset();
  std::filesystem::create_directories(dir + "/run");
  std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
  program = t.Spawn(host,
                    {"env", "XDG_CONFIG_HOME=" + dir + "/config", "XDG_RUNTIME_DIR=" + dir + "/run",
                     BinDir() + "/VornaBoost", "--headless"},
                    log);
  std::optional<PageAddress> addr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(addr = pageAddress(readFile(log)))) {
    if (!program->Running() || std::chrono::steady_clock::now() >= until) {
      return "VornaBoost printed no page address";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  page = std::make_unique<Page>();
  if (!page->Open(t, host, addr->Port, addr->Token)) return "the bridge refused the page";
  return "";
}

}  // namespace vb::netns
