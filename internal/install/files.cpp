#include "internal/install/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace vb::install {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const std::string& path, size_t cap) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s;
  char buf[4096];
  while (s.size() < cap && (f.read(buf, sizeof buf), f.gcount() > 0)) {
    s.append(buf, static_cast<size_t>(f.gcount()));
  }
  return s;
}

core::Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return core::ErrnoError(path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::ErrnoError(path, e);
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);  // the umask must not narrow what others need to read
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::ErrnoError(path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::ErrnoError(path, e);
  }
  return {};
}

}  // namespace vb::install
