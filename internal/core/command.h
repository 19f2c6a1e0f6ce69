// Running a helper program (iptables, resolvectl, xdg-open…) with an argument vector — never
// through a shell, so no argument can change what runs — and collecting its output.
//
//   auto r = RunCommand({"iptables", "-w", "-S", "INPUT"});
//   if (!r) ...                       // could not start it at all (not installed)
//   if (r->Status != 0) ... r->Output // ran and failed; stdout and stderr together
//
// The program is looked up on PATH and, failing that, in /usr/sbin and /sbin, where the
// administration tools live even when PATH leaves them out. The child gets no stdin.
// Thread safety: callable from any thread; each call waits for its own child.
#pragma once

#include "internal/core/error.h"

#include <functional>
#include <string>
#include <vector>

namespace vb::core {

struct CommandResult {
  int Status = -1;     // exit code; -signal when killed by a signal
  std::string Output;  // stdout and stderr together, capped at 1 MiB
};

// Fails only when the program cannot be started ("не найдена программа %q").
Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

// The full path of a program as RunCommand would find it, or empty.
std::string FindProgram(const std::string& name);

// Starts `argv[0]` (a full path) with `envp` as a program of its own: forked twice, so that
// init adopts it and it never becomes our zombie. `prepare` runs in the child before exec
// (drop rights, change folder, set up descriptors) and returns 0 or the errno of the step that
// failed; the parent may have threads, so it must only make system calls. Returns 0 once the
// program runs, or the errno of what failed — here, in `prepare` or in exec.
int SpawnDetached(char* const argv[], char* const envp[], const std::function<int()>& prepare);

}  // namespace vb::core
