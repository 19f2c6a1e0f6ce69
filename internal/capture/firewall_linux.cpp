/*
 * Opens the host firewall for the proxy port by running iptables and reading its listings and exit
 * statuses. allowProxyInFirewall first checks whether INPUT filters anything, then prepares the
 * chain, clears stale rules, makes sure INPUT jumps to the chain, and adds the port's rule last.
 * removeProxyFromFirewall deletes that rule and leaves the chain and the jump in place.
 */
#include "internal/capture/firewall.h"

#include "internal/core/command.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vb::capture {

namespace {

const char* kChain = "VORNA-TCP";
const char* kComment = "Vorna Booster TCP";

// An error result means the command could not be run; a refusal by iptables itself shows up as a
// non-zero Status, so callers test both.
core::Result<core::CommandResult> ipt(std::vector<std::string> args) {
  args.insert(args.begin(), {"iptables", "-w"});
  return core::RunCommand(args);
}

// Adding, checking and deleting share these arguments, because iptables finds a rule to check or
// delete by its full specification.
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
      // Our own jump is tolerated, since it stays after a rule is removed. Any other line, such as
      // "-P INPUT DROP", means there is a firewall.
      accept = true;
    } else if (line != std::string("-A INPUT -j ") + kChain) {
      return false;
    }
  }
  return accept;
}

// Local TCP ports in the LISTEN state, in the calling thread's network namespace.
std::set<uint16_t> listeningPorts() {
  std::set<uint16_t> ports;
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      // State 0A is LISTEN in the kernel's table.
      if (!(in >> slot >> local >> remote >> state) || state != "0A") continue;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is in hexadecimal: a local address of 0100007F:9C41 gives 40001.
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

void removeRule(uint16_t port) {
  std::vector<std::string> del = {"-D", kChain};
  auto r = rule(port);
  del.insert(del.end(), r.begin(), r.end());
  // Deleting a rule that was never added fails quietly: nothing to undo.
  (void)ipt(del);
}

}  // namespace

std::vector<uint16_t> staleProxyPorts(const std::string& listing,
                                      const std::set<uint16_t>& listening) {
  std::vector<uint16_t> stale;
  std::istringstream in(listing);
  std::string line;
  const std::string prefix = std::string("-A ") + kChain + " ";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix) || line.find(kComment) == std::string::npos) continue;
    size_t at = line.find("--dport ");
    if (at == std::string::npos) continue;
    // The 8 skips "--dport "; strtoul stops at the space after the digits and gives 0 when there
    // are none.
    unsigned long port = std::strtoul(line.c_str() + at + 8, nullptr, 10);
    if (port == 0 || port > 65535) continue;
    if (!listening.count(static_cast<uint16_t>(port))) stale.push_back(static_cast<uint16_t>(port));
  }
  return stale;
}

core::Error allowProxyInFirewall(uint16_t port) {
  if (core::FindProgram("iptables").empty()) return core::Error();  // no firewall tooling
  auto list = ipt({"-S", "INPUT"});
  if (!list) return list.error();
  if (list->Status != 0) {
    return core::Errorf("iptables: {}", list->Output.substr(0, list->Output.find('\n')));
  }
  if (openByDefault(list->Output)) return core::Error();
  (void)ipt({"-N", kChain});  // exists already on every start but the first
  // Ports that still have a listener keep their rules, so another running proxy is not cut off.
  if (auto ours = ipt({"-S", kChain}); ours && ours->Status == 0) {
    for (uint16_t p : staleProxyPorts(ours->Output, listeningPorts())) removeRule(p);
  }
  // -C exits non-zero when the jump is absent. Inserting at position 1 puts it ahead of rules that
  // would drop the packet.
  auto jump = ipt({"-C", "INPUT", "-j", kChain});
  if (jump && jump->Status != 0) {
    auto ins = ipt({"-I", "INPUT", "1", "-j", kChain});
    if (!ins) return ins.error();
    if (ins->Status != 0) return core::Errorf("iptables: {}", ins->Output);
  }
  // Checking first keeps a repeated call for one port from appending a second identical rule.
  std::vector<std::string> check = {"-C", kChain};
  auto r = rule(port);
  check.insert(check.end(), r.begin(), r.end());
  auto have = ipt(check);
  if (have && have->Status == 0) return core::Error();
  std::vector<std::string> add = {"-A", kChain};
  add.insert(add.end(), r.begin(), r.end());
  auto res = ipt(add);
  if (!res) return res.error();
  if (res->Status != 0) return core::Errorf("iptables: {}", res->Output);
  return core::Error();
}

void removeProxyFromFirewall(uint16_t port) {
  if (core::FindProgram("iptables").empty()) return;
  removeRule(port);
}

}  // namespace vb::capture
