// Where the program lives on this computer and how it is tied into the system: the install
// folder, the install record and its version, the systemd unit of the launcher service, the
// menu entry and icons, the XDG autostart entry, the clean-up of older per-user copies, the
// hand-over from an old process after an update, and the complete removal.
//
//   if (install::InstalledExe(exe)) install::EnsureService(exe, "0.6.10", sys, ask);
//   install::SetAutostart(true, exe);           // ~/.config/autostart/vorna-zever.desktop
//   install::Uninstall(install::Dir(), sys, log);
//
// Every system path (/opt, /var/lib, /etc/systemd, /usr/share, /run) is taken under Root(),
// which is "" on a real machine and a scratch folder in tests (SetRoot, or the environment
// variable VB_TEST_ROOT for tests that start the program), so tests never touch the real ones.
// Per-user paths follow the XDG variables of the process (or of the user who asked, for the
// uninstaller run through pkexec or sudo).
//
// Thread safety: no state besides the root; SetRoot must happen before other threads use the
// package.
#pragma once

#include "internal/core/error.h"
#include "internal/core/logger.h"

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vb::install {

// --- places ---

// The prefix of every system path: "" normally.
const std::string& Root();
// Tests only: redirects every system path under `root` ("" restores the real ones).
void SetRoot(std::string root);

std::string Dir();            // the install folder, /opt/vorna-zever
std::string InstalledPath();  // the installed program, Dir() + "/VornaBoost"
std::string RecordPath();     // the install record, /var/lib/vorna-zever/install.json
std::string UnitPath();       // /etc/systemd/system/vornaboost.service
std::string MenuEntryPath();  // /usr/share/applications/vorna-zever.desktop
// The hicolor icon of one size, /usr/share/icons/hicolor/<n>x<n>/apps/vorna-zever.png.
std::string IconPath(int size);

// Whether the program at `path` is the installed one: its cleaned folder is Dir().
bool InstalledExe(const std::string& path);

// "a/./b//c/../d" → "a/b/d": purely textual, as a path is compared, without touching the disk.
std::string cleanPath(std::string_view p);

// The program icon, compiled in: PNG of 16, 20, 24, 32, 48 or 64 px (empty for another size),
// the same sizes in one .ico, and the scalable SVG.
inline constexpr int kIconSizes[] = {16, 20, 24, 32, 48, 64};
std::span<const uint8_t> IconPNG(int size);
std::span<const uint8_t> IconICO();
std::span<const uint8_t> IconSVG();

// --- the user whose folders are meant ---

struct User {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Name;
  std::string Home;
  std::string ConfigDir;  // $XDG_CONFIG_HOME or ~/.config
  std::string CacheDir;   // $XDG_CACHE_HOME or ~/.cache
  std::string DataDir;    // $XDG_DATA_HOME or ~/.local/share
  std::string
      DesktopDir;  // the XDG desktop folder (~/Desktop or as user-dirs.dirs says); may not exist
};

// This process's user, with its own XDG variables.
core::Result<User> CurrentUser();
// The user who asked for this root process (pkexec's PKEXEC_UID, sudo's SUDO_UID), else the
// current user. Another user's XDG variables are unknown, so their defaults are used.
core::Result<User> InvokingUser();

// --- install record ---

// DisplayVersion of the install record, then of the older per-user records; "" when none.
std::string InstalledVersion();
// Sets DisplayVersion in the install record; nothing happens when there is no record.
void SetVersion(const std::string& version);
// Writes a fresh install record for the program installed at InstalledPath().
core::Error WriteRecord(const std::string& version, uint64_t sizeKiB);

// --- autostart ---

// ~/.config/autostart/vorna-zever.desktop of the current user.
std::string AutostartPath();
// Whether the autostart entry exists and starts this very program (samePath).
bool AutostartEnabled(const std::string& program);
// Writes the entry (Exec = the quoted program + " --autostart") or removes it.
core::Error SetAutostart(bool on, const std::string& program);
// Whether the command of an entry names `program`: quotes removed, both paths cleaned and
// lower-cased; a '?' in the command stands for any character beyond ASCII in the program path.
bool samePath(std::string_view command, std::string_view program);

// The Exec line's program (first word, desktop-entry quoting undone), or "" when none.
std::string execProgram(std::string_view desktopEntry);

// --- menu entry, icons, desktop shortcut ---

// Writes the menu entry, the six hicolor icons and, when `user` has a desktop folder, a
// desktop shortcut there (owned by that user).
core::Error WriteShortcuts(const std::string& program, const User* user);
void RemoveShortcuts(const User* user);

// --- the system around us (systemd, netfilter), replaceable in tests ---

class System {
 public:
  virtual ~System() = default;
  // systemd runs as PID 1 (otherwise there is no service manager to talk to).
  virtual bool SystemdRunning() = 0;
  // systemctl with these arguments; its exit code, or an error when it could not run.
  virtual core::Result<int> Systemctl(const std::vector<std::string>& args) = 0;
  // Removes one of our netfilter chains (unhooks, flushes and deletes it).
  virtual core::Error RemoveChain(const std::string& table, const std::string& chain) = 0;
};
System& RealSystem();

// --- the launcher service ---

inline constexpr std::string_view kServiceName = "vornaboost.service";

// The unit's text for `program`.
std::string unitText(const std::string& program);

// Writes or repairs the unit (a different text or a disabled unit is fixed), reloads systemd,
// asks the running service its version (`ask`) and restarts it when it differs or does not
// answer; starts it when it does not run. Without systemd as PID 1 the unit is still written
// and a clear error says the service cannot run here.
core::Error EnsureService(const std::string& program, const std::string& version, System& sys,
                          const std::function<core::Result<std::string>()>& ask);
// Stops, disables and deletes the unit; never fails.
void RemoveService(System& sys);

// --- legacy copies, update hand-over ---

// Removes per-user copies of earlier releases (~/.local/bin, ~/.local/opt/…, their menu
// entries and records) of `user`; errors are ignored.
void RemoveLegacy(const User& user);

// After an update: when path + ".old" exists and cannot be removed, waits up to `wait` for the
// other processes of the program (path or path.old, by /proc/<pid>/exe) to end, then ends them.
void TakeOver(const std::string& program, core::Duration wait);

// --- removal ---

struct StepResult {
  std::string Step;
  core::Error Err;
};

// Every step in order, none stopping the next: service, autostart, shortcuts and icons, install
// record, legacy copies, our netfilter chains, the settings and cache folders of `user`, and the
// folder `dir` itself, removed by a helper once this process has exited (only if nothing foreign
// is left in it). Returns what each step did.
std::vector<StepResult> Uninstall(const std::string& dir, const User& user, System& sys,
                                  const core::Logger& log);

// The files of ours that may sit in the install folder.
const std::vector<std::string>& programFiles();
// Starts a helper that waits until process `pid` has ended, removes our files from `dir` and
// then `dir` when it is empty.
core::Error removeFolderAfterExit(const std::string& dir, pid_t pid);

}  // namespace vb::install
