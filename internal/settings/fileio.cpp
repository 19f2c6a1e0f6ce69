#include "internal/settings/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vb::settings {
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

core::Error sysError(std::string_view action, std::string_view path, int err) {
  return core::Errorf("{} {}: {}", action, path, reason(err));
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

core::Result<std::optional<std::string>> readFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Fail(sysError("чтение", path, errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(sysError("чтение", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

core::Error mkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("создание папки", dir, ENOTDIR);
  }
  std::string parent = dirName(dir);
  if (!parent.empty() && parent != dir) {
    if (auto err = mkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return sysError("создание папки", dir, errno);
  }
  return {};
}

core::Error writeFileAtomic(const std::string& path, std::string_view data) {
  const std::string dir = dirName(path);
  if (auto err = mkdirAll(dir)) return err;

  const std::string tmp = path + ".tmp";
  // A ".tmp" left by an earlier failed save may carry other rights; start from a new file so the
  // result is owner-only whatever was there. O_NOFOLLOW: never write through a planted link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return sysError("запись", tmp, errno);
  }
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return sysError("запись", tmp, errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("запись", tmp, errno);
    }
    off += static_cast<size_t>(n);
  }
  // Without the flush a crash right after the rename can leave an empty file in place of both
  // the old and the new settings.
  if (::fsync(f.fd) != 0) return sysError("запись", tmp, errno);
  if (::close(f.release()) != 0) return sysError("запись", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("замена", path, errno);

  // Makes the rename itself durable. The new file is already in place, so a folder that cannot
  // be flushed (some file systems refuse) is not reported as a failed save.
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) (void)::fsync(d.fd);
  return {};
}

}  // namespace vb::settings
