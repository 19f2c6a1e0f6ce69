/*
 * Turns command-line text into tunnel paths and bytes, and supplies start-up steps for a tool:
 * blocking stop signals, scrubbing arguments, opening a log file. The parsers print nothing; they
 * return an error that begins with the caller's label. The log writer owns its descriptor and
 * closes it when destroyed.
 */
#include "internal/cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace vb::cli {

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class fileWriter : public core::Writer {
 public:
  explicit fileWriter(int fd) : fd_(fd) {}
  ~fileWriter() override { ::close(fd_); }
  void Write(std::string_view chunk) override {
    // Held for the whole loop, so a chunk that needs several partial writes is not mixed with
    // another thread's chunk.
    std::lock_guard lk(mu_);
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk must not stop the relay
      chunk.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  int fd_;
};
}  // namespace

// The bind part is cut at the last '@' before the first '=' is sought, so an '=' inside it is not
// taken for the name separator. "a=h:1@b" gives Bind "b", Name "a", Addr "h:1".
core::Result<tunnel::PathConfig> ParsePath(std::string_view flag, std::string_view v) {
  tunnel::PathConfig pc;
  if (size_t at = v.rfind('@'); at != std::string_view::npos) {
    pc.Bind = v.substr(at + 1);
    v = v.substr(0, at);
  }
  if (size_t eq = v.find('='); eq != std::string_view::npos) {
    pc.Name = v.substr(0, eq);
    v = v.substr(eq + 1);
  }
  if (v.empty()) return core::Fail(core::Errorf("{}: нужен адрес ХОСТ:ПОРТ", flag));
  pc.Addr = v;
  return pc;
}

// Empty input succeeds with no bytes.
core::Result<std::vector<uint8_t>> ParseHex(std::string_view s, std::string_view what) {
  if (s.size() % 2 != 0) {
    return core::Fail(core::Errorf("{}: нечётное число шестнадцатеричных цифр", what));
  }
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexVal(s[2 * i]), lo = hexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return core::Fail(core::Errorf("{}: не шестнадцатеричная запись", what));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void ScrubArg(char* arg) {
  if (!arg) return;
  for (char* p = arg; *p; ++p) *p = 'x';
}

sigset_t BlockStopSignals() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  return sigs;
}

core::Result<std::shared_ptr<core::Writer>> FileWriter(const std::string& path) {
  // O_APPEND puts each write at the current end of the file; O_CLOEXEC keeps the descriptor from
  // programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::Fail(core::Errorf("журнал {}: {}", core::quote(path), std::strerror(errno)));
  }
  return std::shared_ptr<core::Writer>(std::make_shared<fileWriter>(fd));
}

}  // namespace vb::cli
