#include "internal/capture/firewall.h"

#include "internal/core/command.h"

#include <string>
#include <vector>

namespace vb::capture {

namespace {

const char* kChain = "VORNA-TCP";
const char* kComment = "Vorna Booster TCP";

core::Result<core::CommandResult> ipt(std::vector<std::string> args) {
  args.insert(args.begin(), {"iptables", "-w"});
  return core::RunCommand(args);
}

std::vector<std::string> rule(uint16_t port) {
  return {"-p",     "tcp", "--dport", std::to_string(port), "-m", "comment", "--comment",
          kComment, "-j",  "ACCEPT"};
}

// True when INPUT is "-P INPUT ACCEPT" with no rules at all (ours aside): no firewall to open.
bool openByDefault(const std::string& listing) {
  bool accept = false;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line == "-P INPUT ACCEPT") {
      accept = true;
    } else if (line != std::string("-A INPUT -j ") + kChain) {
      return false;
    }
  }
  return accept;
}

}  // namespace

core::Error allowProxyInFirewall(uint16_t port) {
  if (core::FindProgram("iptables").empty()) return core::Error();  // no firewall tooling
  auto list = ipt({"-S", "INPUT"});
  if (!list) return list.error();
  if (list->status != 0) {
    return core::Errorf("iptables: {}", list->output.substr(0, list->output.find('\n')));
  }
  if (openByDefault(list->output)) return core::Error();
  (void)ipt({"-N", kChain});  // exists already on every start but the first
  auto jump = ipt({"-C", "INPUT", "-j", kChain});
  if (jump && jump->status != 0) {
    auto ins = ipt({"-I", "INPUT", "1", "-j", kChain});
    if (!ins) return ins.error();
    if (ins->status != 0) return core::Errorf("iptables: {}", ins->output);
  }
  std::vector<std::string> check = {"-C", kChain};
  auto r = rule(port);
  check.insert(check.end(), r.begin(), r.end());
  auto have = ipt(check);
  if (have && have->status == 0) return core::Error();
  std::vector<std::string> add = {"-A", kChain};
  add.insert(add.end(), r.begin(), r.end());
  auto res = ipt(add);
  if (!res) return res.error();
  if (res->status != 0) return core::Errorf("iptables: {}", res->output);
  return core::Error();
}

void removeProxyFromFirewall(uint16_t port) {
  if (core::FindProgram("iptables").empty()) return;
  std::vector<std::string> del = {"-D", kChain};
  auto r = rule(port);
  del.insert(del.end(), r.begin(), r.end());
  // Deleting a rule that was never added fails quietly: nothing to undo.
  (void)ipt(del);
}

}  // namespace vb::capture
