#include "internal/core/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vb::core {
namespace {

// The reasons a user is likely to meet, in the program's language; the rest as the system
// words them.
std::string reason(int err) {
  switch (err) {
    case ENOENT:
      return "нет такого файла или папки";
    case EACCES:
      return "нет доступа";
    case EPERM:
      return "операция не разрешена";
    case EISDIR:
      return "это папка";
    case ENOTDIR:
      return "часть пути не является папкой";
    case ENOSPC:
      return "нет места на диске";
    case EDQUOT:
      return "превышена дисковая квота";
    case EROFS:
      return "файловая система доступна только для чтения";
    case EIO:
      return "ошибка ввода-вывода";
    case ELOOP:
      return "слишком много символических ссылок";
    case ENAMETOOLONG:
      return "слишком длинное имя";
    case EEXIST:
      return "уже существует";
    default:
      return std::strerror(err);
  }
}

// Closes on every path; close errors of a written file are reported by the caller itself.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

Error FileError(std::string_view action, std::string_view path, int err) {
  return Errorf("{} {}: {}", action, path, reason(err));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<std::optional<std::string>> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(FileError("чтение", path, errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("чтение", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

std::optional<std::string> ReadCapped(int dirfd, const char* path, size_t cap, bool* overCap) {
  Fd f{::openat(dirfd, path, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // One byte past the cap tells a file of exactly `cap` bytes from a larger one.
  while (out.size() <= cap) {
    size_t want = std::min(sizeof buf, cap + 1 - out.size());
    ssize_t n = ::read(f.fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (overCap) *overCap = out.size() > cap;
  if (out.size() > cap) out.resize(cap);
  return out;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FileError("создание папки", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  if (!parent.empty() && parent != dir) {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return FileError("создание папки", dir, errno);
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, mode_t dirMode) {
  const std::string dir = DirName(path);
  if (auto err = MkdirAll(dir, dirMode)) return err;

  const std::string tmp = path + ".tmp";
  // A ".tmp" left by an earlier failed save may carry other rights; start from a new file so the
  // result has exactly `mode` whatever was there. O_NOFOLLOW: never write through a planted link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return FileError("запись", tmp, errno);
  }
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (f.fd < 0) return FileError("запись", tmp, errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("запись", tmp, errno);
    }
    off += static_cast<size_t>(n);
  }
  // The umask must not narrow what others need to read (a unit file, a menu entry).
  if (::fchmod(f.fd, mode) != 0) return FileError("запись", tmp, errno);
  // Without the flush a crash right after the rename can leave an empty file in place of both
  // the old and the new contents.
  if (::fsync(f.fd) != 0) return FileError("запись", tmp, errno);
  if (::close(f.release()) != 0) return FileError("запись", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return FileError("замена", path, errno);

  // Makes the rename itself durable. The new file is already in place, so a folder that cannot
  // be flushed (some file systems refuse) is not reported as a failed write.
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) (void)::fsync(d.fd);
  return {};
}

std::vector<std::string> SplitNul(std::string_view block) {
  std::vector<std::string> out;
  while (!block.empty()) {
    auto z = block.find('\0');
    if (z != 0) out.emplace_back(block.substr(0, z));
    if (z == std::string_view::npos) break;
    block.remove_prefix(z + 1);
  }
  return out;
}

}  // namespace vb::core
