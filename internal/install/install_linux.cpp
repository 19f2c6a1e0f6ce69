/*
 * Builds the paths of the installed program, ties it into the desktop and the user's session, and
 * takes all of that out again. System paths are put together from one root string, the only
 * mutable state here; per-user paths come from a User filled from the password database and, for
 * the process's own user, the environment. Entries are written through desktopEntry and
 * quoteExecArg and read back through execProgram, so these must stay each other's inverse. A
 * core::Error that tests true means failure. Uninstall runs the removal functions in order and
 * leaves the program folder to a detached helper.
 */
#include "internal/core/product.h"
#include "internal/install/install.h"
#include "internal/install/files.h"

#include "internal/procs/procs.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace vb::install {

namespace fs = std::filesystem;

namespace {

// The variable is read once, at the first call, and only an absolute path counts; anything else
// leaves the real system paths in force. SetRoot later writes to this same string without a lock.
std::string& rootRef() {
  static std::string r = [] {
    const char* v = std::getenv("VB_TEST_ROOT");
    return std::string(v && *v == '/' ? v : "");
  }();
  return r;
}

// Touches A to Z only. The bytes of multi-byte UTF-8 letters lie outside that range, so they pass
// unchanged, but "Я" and "я" stay different.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A file that is already gone counts as success, so a removal can be repeated. Folders are not
// removed: unlink fails on them and that error is returned.
core::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::ErrnoError(path, errno);
  return {};
}

// Unset, empty and relative values all give the fallback, since a relative path would depend on
// the current folder.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : fallback;
}

// The desktop folder as xdg-user-dirs records it ("$HOME/Рабочий стол" on a Russian desktop).
std::string desktopDirOf(const std::string& home, const std::string& configDir) {
  if (auto t = readFile(configDir + "/user-dirs.dirs", 64 * 1024)) {
    std::istringstream in(*t);
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
      if (line.rfind(key, 0) != 0 || line.back() != '"') continue;
      // Takes the text between the quotes. With home /home/u, "$HOME/Desk" becomes /home/u/Desk: 5
      // is the length of "$HOME". A value that is still not absolute is passed over and the search
      // goes on.
      std::string v = line.substr(key.size(), line.size() - key.size() - 1);
      if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
      if (!v.empty() && v[0] == '/') return v;
    }
  }
  return home + "/Desktop";
}

core::Result<User> userOf(uid_t uid, bool ownEnv) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  // The strings in pw point into this buffer, so they are copied into User before it goes away. An
  // unknown uid can give return code 0 with res left null, hence both checks.
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) {
    return core::Fail(core::Errorf("пользователь {} не найден", uid));
  }
  User u;
  u.Uid = uid;
  u.Gid = pw.pw_gid;
  u.Name = pw.pw_name;
  // With ownEnv false the environment belongs to somebody else, such as root under sudo, so every
  // folder is derived from the home in the password database.
  u.Home = ownEnv ? envOr("HOME", pw.pw_dir) : pw.pw_dir;
  u.ConfigDir = ownEnv ? envOr("XDG_CONFIG_HOME", u.Home + "/.config") : u.Home + "/.config";
  u.CacheDir = ownEnv ? envOr("XDG_CACHE_HOME", u.Home + "/.cache") : u.Home + "/.cache";
  u.DataDir = ownEnv ? envOr("XDG_DATA_HOME", u.Home + "/.local/share") : u.Home + "/.local/share";
  u.DesktopDir = desktopDirOf(u.Home, u.ConfigDir);
  return u;
}

// Desktop-entry quoting of one argument: reserved characters escaped inside double quotes,
// then the string-level escaping of backslashes, and '%' doubled (field codes).
std::string quoteExecArg(std::string_view s) {
  // For /a$b the first loop gives "/a\$b" and the second "/a\\$b"; a single backslash ends up as
  // four. execProgram undoes the two in the opposite order, so a change here needs its counterpart
  // there.
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  std::string out;
  for (char c : q) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

struct Legacy {
  std::string display;  // name of the menu entry and the desktop shortcut
  std::string exe;      // program file name
  std::string slug;     // folder and entry name
};

// Row order is precedence: InstalledVersion takes the first row that has a version. The second row
// carries the current names, so RemoveLegacy also clears per-user copies made under them.
const std::vector<Legacy>& legacyTable() {
  static const std::vector<Legacy> t = {
      {product::OldName, product::OldProgram, product::OldSlug},
      {product::Name, product::Program, product::Slug},
  };
  return t;
}

// `extra` lands on the Exec line right behind the quoted program, so it must bring its own leading
// space. The text ends with a newline inside the main group, which lets callers append further
// keys.
std::string desktopEntry(const std::string& program, const std::string& comment,
                         std::string_view extra) {
  std::string s = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  s += product::Name;
  s += "\n";
  s += "Comment=" + comment + "\n";
  s += "Exec=" + quoteExecArg(program);
  s += extra;
  s += "\nIcon=";
  s += product::Slug;
  s += "\nTerminal=false\n";
  return s;
}

}  // namespace

const std::string& Root() { return rootRef(); }
void SetRoot(std::string root) { rootRef() = std::move(root); }

// The paths are built anew on each call, so SetRoot takes effect at once.
std::string Dir() { return Root() + "/opt/vorna-zever"; }
std::string InstalledPath() { return Dir() + "/VornaBoost"; }
std::string RecordPath() { return Root() + "/var/lib/vorna-zever/install.json"; }
std::string UnitPath() { return Root() + "/etc/systemd/system/vornaboost.service"; }
std::string MenuEntryPath() { return Root() + "/usr/share/applications/vorna-zever.desktop"; }
std::string IconPath(int size) {
  return Root() + "/usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
         "/apps/vorna-zever.png";
}

std::string cleanPath(std::string_view p) {
  const bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= lets the empty piece of an empty path, or the one after a final slash, through once; it
  // is then dropped like "//".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    // In "a/../../b" the first ".." removes "a"; the second finds nothing to remove and is kept
    // because the path is relative, giving "../b". In an absolute path it is dropped, so "/../opt"
    // gives "/opt".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Linux paths differ by letter case, so the folder is compared exactly: a folder named
// "/opt/Vorna-Zever" is not ours.
bool InstalledExe(const std::string& path) {
  // Only the folder counts: any file name directly in Dir() passes, one in a subfolder does not.
  // Symbolic links are not resolved, and a bare name without a slash is refused.
  std::string c = cleanPath(path);
  auto slash = c.rfind('/');
  if (slash == std::string::npos) return false;
  return c.substr(0, slash == 0 ? 1 : slash) == cleanPath(Dir());
}

core::Result<User> CurrentUser() { return userOf(::getuid(), true); }

core::Result<User> InvokingUser() {
  // Only a root process looks for the user behind it. When none is found, or it is root again, the
  // process's own user and environment are used.
  if (::getuid() == 0) {
    std::optional<uid_t> u = procs::InvokingUID();
    if (u && *u != 0) return userOf(*u, false);
  }
  return CurrentUser();
}

// --- install record ---

namespace {

std::string versionIn(const std::string& path) {
  auto t = readFile(path, 64 * 1024);
  if (!t) return "";
  // The false turns exceptions off: broken text gives a discarded value, which is no object, so it
  // ends as "" just like a missing file.
  auto j = nlohmann::json::parse(*t, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("DisplayVersion");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string InstalledVersion() {
  // An empty answer never wins, so a damaged system record falls through to the per-user ones.
  if (auto v = versionIn(RecordPath()); !v.empty()) return v;
  auto u = CurrentUser();
  if (!u) return "";
  for (const auto& l : legacyTable()) {
    if (auto v = versionIn(u->DataDir + "/" + l.slug + "/install.json"); !v.empty()) return v;
  }
  return "";
}

void SetVersion(const std::string& version) {
  auto t = readFile(RecordPath(), 64 * 1024);
  if (!t) return;
  // ordered_json keeps the keys in the order of the file, and keys unknown to this code survive
  // the rewrite.
  auto j = nlohmann::ordered_json::parse(*t, nullptr, false);
  if (!j.is_object()) return;
  j["DisplayVersion"] = version;
  (void)writeInstalled(RecordPath(), j.dump(2) + "\n", 0644);
}

core::Error WriteRecord(const std::string& version, uint64_t sizeKiB) {
  nlohmann::ordered_json j;
  j["DisplayName"] = product::Name;
  j["Publisher"] = "Drumvale";
  j["DisplayVersion"] = version;
  // The root prefix is cut off, so a record written under a scratch root still holds the real
  // paths, beginning with /opt or /usr.
  j["DisplayIcon"] = IconPath(64).substr(Root().size());
  j["InstallLocation"] = Dir().substr(Root().size());
  j["UninstallString"] = "\"" + InstalledPath().substr(Root().size()) + "\" --uninstall";
  j["NoModify"] = 1;
  j["NoRepair"] = 1;
  j["EstimatedSize"] = sizeKiB;
  return writeInstalled(RecordPath(), j.dump(2) + "\n", 0644);
}

// --- autostart ---

namespace {

std::string autostartPathIn(const std::string& configDir) {
  return configDir + "/autostart/vorna-zever.desktop";
}

// UTF-8 → code points; a broken sequence yields its bytes one by one, so nothing is dropped.
std::vector<uint32_t> codePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length. 0xD0 >> 5 is 6, so two bytes: D0 90 becomes
    // (0x10 << 6) | 0x10 = 0x410, the letter "А". A stray continuation byte gives 0.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // Keeps the loop below from reading past the end when the text is cut in the middle of a
    // letter.
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    uint32_t cp = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((c >> 6) != 2) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Only one byte is used up, so decoding resumes at the very next one.
    if (!ok) {
      out.push_back(b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

}  // namespace

std::string AutostartPath() {
  auto u = CurrentUser();
  return autostartPathIn(u ? u->ConfigDir : envOr("HOME", "") + "/.config");
}

bool samePath(std::string_view command, std::string_view program) {
  // Just one outer pair of quotes is removed. Arguments are not split off, so a command that still
  // carries them does not match.
  if (command.size() >= 2 && command.front() == '"' && command.back() == '"') {
    command = command.substr(1, command.size() - 2);
  }
  auto a = codePoints(lowerASCII(cleanPath(command)));
  auto b = codePoints(lowerASCII(cleanPath(program)));
  // Counting letters and not bytes lets one '?' stand for one letter: "А" is two bytes in UTF-8
  // but a single code point.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i] || (a[i] == '?' && b[i] > 127)) continue;
    return false;
  }
  return true;
}

std::string execProgram(std::string_view entry) {
  std::istringstream in{std::string(entry)};
  std::string line;
  bool inMain = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each group header sets this anew, so an Exec key in another group, such as a desktop action,
    // is skipped.
    if (!line.empty() && line[0] == '[') inMain = line == "[Desktop Entry]";
    if (!inMain || line.rfind("Exec=", 0) != 0) continue;
    std::string v = line.substr(5);
    // Undo the string-level escapes first, then the quoting of the first argument.
    std::string s;
    // Turns "/a\\$b" back into "/a\$b"; the quoted branch below then drops the remaining
    // backslash. Field codes such as %U are left as they are, only "%%" shrinks.
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        s += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      } else if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') {
        s += '%';
        ++i;
      } else {
        s += v[i];
      }
    }
    std::string prog;
    if (!s.empty() && s[0] == '"') {
      for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          prog += s[++i];
        } else if (s[i] == '"') {
          return prog;
        } else {
          prog += s[i];
        }
      }
      return "";  // unterminated quote: not a command we wrote
    }
    // Without a space, find gives npos and the whole text is the program.
    return s.substr(0, s.find(' '));
  }
  return "";
}

bool AutostartEnabled(const std::string& program) {
  auto t = readFile(AutostartPath(), 64 * 1024);
  if (!t) return false;
  std::string cmd = execProgram(*t);
  return !cmd.empty() && samePath(cmd, program);
}

// Switching off ignores `program`: there is one entry file per user, and it goes whichever copy it
// starts. Switching on replaces an earlier entry, so the last copy to ask wins.
core::Error SetAutostart(bool on, const std::string& program) {
  auto u = CurrentUser();
  if (!u) return core::Errorf("не удалось определить пользователя: {}", u.error());
  const std::string path = autostartPathIn(u->ConfigDir);
  if (!on) {
    if (auto e = removeFile(path)) return core::Errorf("не удалось выключить автозапуск: {}", e);
    return {};
  }
  std::string entry =
      desktopEntry(program, "Запуск Vorna Zever при входе в систему", " --autostart");
  // Desktops start autostart entries at once; the delay lets the tray and the network come up.
  entry += "X-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-Delay=5\n";
  if (auto e = writeInstalled(path, entry, 0644)) {
    return core::Errorf("не удалось включить автозапуск: {}", e);
  }
  return {};
}

// --- menu entry, icons, desktop shortcut ---

core::Error WriteShortcuts(const std::string& program, const User* user) {
  // Failures are collected, so one icon that cannot be written does not hold back the rest.
  std::vector<core::Error> errs;
  const std::string entry =
      desktopEntry(program, "Ниже пинг, без потерь и скачков", "") + "Categories=Network;Game;\n";
  if (auto e = writeInstalled(MenuEntryPath(), entry, 0644)) errs.push_back(e);
  for (int size : kIconSizes) {
    auto png = IconPNG(size);
    std::string_view data(reinterpret_cast<const char*>(png.data()), png.size());
    if (auto e = writeInstalled(IconPath(size), data, 0644)) errs.push_back(e);
  }
  if (user && !user->DesktopDir.empty()) {
    // stat follows links, so a desktop folder that is a symbolic link counts too; when there is
    // none, the shortcut is left out without an error.
    struct stat st {};
    if (::stat(user->DesktopDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // Written by root, the file would belong to root, so ownership passes to the user
      // afterwards. lchown acts on the entry itself, never on the target of a link.
      std::string p = user->DesktopDir + "/vorna-zever.desktop";
      // GNOME runs a desktop file only when it is executable by its owner.
      if (auto e = writeInstalled(p, entry, 0755)) {
        errs.push_back(e);
      } else if (::geteuid() == 0 && ::lchown(p.c_str(), user->Uid, user->Gid) != 0) {
        errs.push_back(core::ErrnoError(p, errno));
      }
    }
  }
  return core::Error::Join(errs);
}

void RemoveShortcuts(const User* user) {
  (void)removeFile(MenuEntryPath());
  for (int size : kIconSizes) (void)removeFile(IconPath(size));
  if (user) (void)removeFile(user->DesktopDir + "/vorna-zever.desktop");
}

// --- legacy copies, update hand-over ---

void RemoveLegacy(const User& user) {
  for (const auto& l : legacyTable()) {
    (void)removeFile(user.DataDir + "/applications/" + l.slug + ".desktop");
    (void)removeFile(user.DesktopDir + "/" + l.slug + ".desktop");
    (void)removeFile(user.Home + "/.local/bin/" + l.exe);
    std::error_code ec;
    fs::remove_all(user.DataDir + "/" + l.slug, ec);  // the old per-user record
    const std::string dir = user.Home + "/.local/opt/" + l.slug;
    // Without this check the loop below would delete the live program whenever the per-user folder
    // and the install folder are the same.
    if (cleanPath(dir) == cleanPath(Dir())) continue;
    for (const auto& f : {l.exe, l.exe + ".old", l.exe + ".new"}) (void)removeFile(dir + "/" + f);
    ::rmdir(dir.c_str());  // only when nothing else is left in it
  }
}

void TakeOver(const std::string& program, core::Duration wait) {
  const std::string old = program + ".old";
  struct stat st {};
  // No path.old means no program was replaced, so an ordinary start ends here.
  if (::stat(old.c_str(), &st) != 0) return;
  std::string base(procs::baseName(program));
  auto found = procs::Find({base, base + ".old"});
  if (!found) return;
  std::vector<procs::Proc> others;
  const std::string p = cleanPath(program), o = cleanPath(old);
  for (const auto& pr : *found) {
    // Find goes by name alone. The caller itself is left out here, and the path comparison below
    // spares copies that run from other folders.
    if (pr.PID == ::getpid() || pr.PID <= 0) continue;
    std::string c = cleanPath(pr.Path);
    if (c == p || c == o) others.push_back(pr);
  }
  if (!others.empty()) procs::Close(others, wait);
}

// --- removal ---

const std::vector<std::string>& programFiles() {
  // The helper unlinks exactly these names. A new file shipped into the install folder has to be
  // added here, or rmdir finds the folder not empty and it stays.
  static const std::vector<std::string> f = {"VornaBoost", "VornaBoost.old", "VornaBoost.new",
                                             "VornaBooster", "VornaBooster.old"};
  return f;
}

core::Error removeFolderAfterExit(const std::string& dir, pid_t pid) {
  // Everything the helper touches is prepared before fork: the child only makes system calls.
  std::vector<std::string> files;
  for (const auto& f : programFiles()) files.push_back(dir + "/" + f);
  pid_t child = ::fork();
  if (child < 0) return core::ErrnoError("удаление папки", errno);
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);  // the helper belongs to init, not to us
    // Nothing of ours stays open in it: a terminal or a test runner waits for its pipes.
    ::close_range(0, ~0U, 0);
    // 100 million nanoseconds are a tenth of a second, so 600 rounds make 60 seconds. Signal 0
    // delivers nothing; it only asks whether the process exists.
    struct timespec tick {
      0, 100 * 1000 * 1000
    };
    // A minute is far longer than any exit takes; a stuck process keeps its files.
    for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i) ::nanosleep(&tick, nullptr);
    // Files with other names are not touched, and rmdir refuses a folder that still holds any.
    for (const auto& f : files) ::unlink(f.c_str());
    ::rmdir(dir.c_str());
    ::_exit(0);
  }
  // Collects the short-lived first child so that no zombie stays; a signal may interrupt the wait,
  // hence the retry. The result says nothing about the deletion, which happens later.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  return {};
}

std::vector<StepResult> Uninstall(const std::string& dir, const User& user, System& sys,
                                  const core::Logger& log) {
  std::vector<StepResult> out;
  // Runs its function at once and records the outcome, success included, so the list has one entry
  // per step in call order.
  auto step = [&](std::string name, const std::function<core::Error()>& f) {
    core::Error e = f();
    if (e) log.Warn("шаг удаления не удался", {{"step", name}, {"err", e}});
    out.push_back({std::move(name), e});
  };
  step("service", [&] {
    RemoveService(sys);
    return core::Error();
  });
  step("autostart", [&] { return removeFile(autostartPathIn(user.ConfigDir)); });
  step("shortcuts", [&] {
    RemoveShortcuts(&user);
    return core::Error();
  });
  step("record", [&] {
    // The unlink error is what gets reported; the record's folder goes only when empty, and
    // whether it does is not checked.
    core::Error e = removeFile(RecordPath());
    ::rmdir(fs::path(RecordPath()).parent_path().c_str());
    return e;
  });
  step("legacy", [&] {
    RemoveLegacy(user);
    return core::Error();
  });
  step("netfilter", [&] {
    // Both calls are made before Join sees their results, so a failure on the first chain does not
    // skip the second.
    return core::Error::Join(
        {sys.RemoveChain("mangle", "VB-DIVERT"), sys.RemoveChain("filter", "VORNA-TCP")});
  });
  step("settings", [&] {
    std::vector<core::Error> errs;
    for (const auto& d : {user.ConfigDir + "/VornaBooster", user.CacheDir + "/VornaBoost",
                          user.CacheDir + "/VornaBooster"}) {
      // A folder that does not exist is no error for remove_all, so a user who never had these
      // folders gets a clean step.
      std::error_code ec;
      fs::remove_all(d, ec);
      if (ec) errs.push_back(core::ErrnoError(d, ec.value()));
    }
    return core::Error::Join(errs);
  });
  // Only started here: the helper waits for this very process, so the files go after the caller
  // has exited, not when Uninstall returns.
  step("folder", [&] { return removeFolderAfterExit(dir, ::getpid()); });
  return out;
}

}  // namespace vb::install
