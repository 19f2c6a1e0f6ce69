// Process tools: which executables run, which the user may pick for a game of their own, which
// processes belong to an application, closing them politely then by force, and starting a
// program as the desktop user while this process runs with raised capabilities.
//
// Names are compared as the catalogs write them: a lower-cased bare executable name
// ("discord.exe") or a path tail written with backslashes ("app\discord.exe"). A program run
// under Wine/Proton is known by the Windows path of its executable (its first command-line
// argument), so catalog names like "TslGame.exe" match; a native program by /proc/<pid>/exe.
//
//   auto names = procs::Running();                 // {"tslgame.exe", "bash", ...}
//   auto found = procs::Find({"Discord.exe"});     // [{pid, path, how it was started}]
//   procs::Close(*found, std::chrono::seconds(8)); // SIGTERM, then SIGKILL after the limit
//   procs::Reopen(found->front(), {});             // the same program again, as its user
//
// Thread safety: no shared state; every function may run on any thread.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vb::procs {

// How a process was started, as Linux knows it: enough to start the same program again once
// the process is gone. Empty members could not be read (another user's process).
struct LaunchRecord {
  std::string Exe;                // /proc/<pid>/exe: for a Wine program, Wine's own loader
  std::vector<std::string> Argv;  // the command line; a Wine program's begins with its Windows path
  std::string Dir;                // the working directory
  std::vector<std::string> Env;   // the environment it was started with (WINEPREFIX and the like)
  uint32_t UID = 0;               // its owner
  bool operator==(const LaunchRecord&) const = default;
};

struct Proc {
  int32_t PID = 0;
  std::string Path;  // image path as the system reports it, letter case unchanged
  LaunchRecord Launch = {};
  bool operator==(const Proc&) const = default;
};

// What Reopen executes: the program file, its arguments (argv[0] first) and its environment.
struct Command {
  std::string Exe;
  std::vector<std::string> Argv;
  std::vector<std::string> Env;
  std::string Dir;
  bool operator==(const Command&) const = default;
};

using NameSet = std::set<std::string>;

// Lower-cased executable names of every running process.
core::Result<NameSet> Running();

// Running executable names ending in ".exe" that are neither system programs nor in `exclude`
// (compared in lower case), sorted in ascending byte order, each once.
core::Result<std::vector<std::string>> Candidates(const std::vector<std::string>& exclude);

// The processes whose image matches one of `names` (see Match), each with its LaunchRecord.
core::Result<std::vector<Proc>> Find(const std::vector<std::string>& names);

// How process `pid` was started; fails when its command line cannot be read.
core::Result<LaunchRecord> launchOf(int32_t pid);

// Whether a lower-cased image path matches a name set: its file name is in the set, or it ends
// with a backslash and an entry that holds a backslash. Forward slashes of a Linux path count
// as backslashes here, so path tails written the Windows way match native paths too.
bool Match(std::string_view lowerPath, const NameSet& set);

// The image path of a process: the Windows path of a Wine program, else /proc/<pid>/exe.
core::Result<std::string> imagePath(int32_t pid);

// The file name of an image path (after the last '/' or '\').
std::string_view baseName(std::string_view path);

// Asks the processes to end (SIGTERM), waits up to `limit` while any is alive, then kills the
// rest (SIGKILL) and waits up to 3 s for each. Never fails: processes that are gone or cannot be
// signalled are skipped.
void Close(const std::vector<Proc>& ps, core::Duration limit);

// Counts the processes of `pids` that still run and removes the others from the set.
int alive(std::set<int32_t>& pids);

// Starts `exe` with `args` as the desktop user (the one who raised this process, or the owner of
// the graphical session), in a new session, with that user's desktop environment and the
// executable's folder as working directory. Does not wait for the program.
core::Error StartAsUser(const std::string& exe, const std::vector<std::string>& args);

// Starts again the program that process `p` ran (found by Find; closed since), the way Linux
// saw it start: its executable, command line, working directory and environment, plus `extra`
// arguments it did not already have. A Wine program, known by its Windows path, is started
// through Wine's loader with that path, so Wine finds it in its WINEPREFIX again. It runs as
// the process's owner, or as the desktop user when that was root, without our capabilities.
core::Error Reopen(const Proc& p, const std::vector<std::string>& extra);

// The command Reopen runs for `p`; fails when `p` has no command line to go by.
core::Result<Command> reopenCommand(const Proc& p, const std::vector<std::string>& extra);

// The user who raised this process to root through pkexec (PKEXEC_UID) or sudo (SUDO_UID), as
// those tools record it; none when neither names one.
std::optional<uint32_t> InvokingUID();

}  // namespace vb::procs
