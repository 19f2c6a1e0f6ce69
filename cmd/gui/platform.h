// Linux facilities behind the controller's dependencies, exposed for the program and its tests.
// Thread safety: no shared state.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"

#include <string>
#include <vector>

namespace vb::gui {

// Whether a /proc/<pid>/status text shows CAP_NET_ADMIN and CAP_NET_RAW in the effective set —
// what packet capture and injection need.
bool hasNetCaps(const std::string& procStatus);
bool processHasNetCaps();
// Whether the NFQUEUE target is loaded (ip_tables_targets) or can be loaded (a module or part
// of the kernel).
bool nfqueueAvailable(const std::string& targets, const std::string& modulesDep,
                      const std::string& modulesBuiltin);
// iptables, NFQUEUE and the capabilities are all there: packet diversion can work here.
bool divertUsable();
// Empties the systemd-resolved cache when that resolver runs; success otherwise.
core::Error flushDNS();
// Runs a program (no shell) and waits up to `limit`; a non-zero exit is an error.
core::Error runWithTimeout(const std::vector<std::string>& argv, core::Duration limit);
core::Result<std::string> executablePath();

}  // namespace vb::gui
