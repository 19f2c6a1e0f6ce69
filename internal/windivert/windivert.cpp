/*
 * Builds and reads the typed errors of packet diversion and checks what a caller passes when
 * opening a handle. Filters go through filter::Compile both in CheckFilter, which only reports the
 * outcome, and in CompileForOpen, which hands over the program. A rejected filter gets the same
 * FilterError from either path, and the open path adds a prefix and an EINVAL. The free Open just
 * forwards to SystemDriver().
 */
#include "internal/windivert/windivert.h"

#include "internal/windivert/internal.h"

#include <cerrno>

namespace vb::windivert {

core::Error MakeSysError(int code, std::string text, int osErrno) {
  return core::Error::Typed(SysError{code, osErrno}, std::move(text));
}

// 0 has two meanings: the error carries no SysError, or it carries one whose code is 0.
int ErrorCode(const core::Error& e) {
  const SysError* s = e.as<SysError>();
  return s ? s->Code : 0;
}

int ErrnoOf(const core::Error& e) {
  const SysError* s = e.as<SysError>();
  return s ? s->Errno : 0;
}

namespace {

core::Error filterError(std::string_view text, std::string message, uint32_t pos) {
  // Format first: message is moved into the payload on the next line and would be empty here if
  // the order were swapped.
  std::string full =
      fmt::format("фильтр перехвата: {} (позиция {} в {})", message, pos, core::quote(text));
  return core::Error::Typed(FilterError{std::move(message), pos}, std::move(full));
}

}  // namespace

core::Error CheckFilter(std::string_view text, uint32_t layer) {
  auto p = filter::Compile(text, layer);
  if (p) return {};
  return filterError(text, p.error().message, p.error().pos);
}

core::Result<std::unique_ptr<Handle>> Open(std::string_view filter, uint32_t layer,
                                           int16_t priority, uint64_t flags) {
  return SystemDriver().Open(filter, layer, priority, flags);
}

namespace detail {

core::Error openFailed(const core::Error& cause) {
  return core::Errorf("перехват пакетов не открыт: {}", cause);
}

core::Result<filter::Program> CompileForOpen(std::string_view text, uint32_t layer) {
  // A string_view may hold a zero byte in its middle, so this is refused before the compiler sees
  // the text.
  if (text.find('\0') != std::string_view::npos) {
    return core::Fail(MakeSysError(0, "фильтр содержит нулевой байт", EINVAL));
  }
  auto p = filter::Compile(text, layer);
  if (!p) {
    core::Error cause = filterError(text, p.error().message, p.error().pos);
    // The wrapper keeps the filter's message as its text and holds two causes, the FilterError
    // with the position and a SysError with EINVAL.
    return core::Fail(openFailed(
        core::Error::Wrapped(cause.text(), {cause, MakeSysError(0, "неверный параметр", EINVAL)})));
  }
  return std::move(*p);
}

core::Error CheckOpenArgs(uint32_t layer, uint64_t flags) {
  if (layer != LayerNetwork) {
    return openFailed(MakeSysError(0, fmt::format("уровень {} не поддерживается", layer), EINVAL));
  }
  if (flags != FlagsNone) {
    return openFailed(MakeSysError(0, fmt::format("флаги {:#x} не поддерживаются", flags), EINVAL));
  }
  return {};
}

// The order of the checks sets the priority: a closed handle reports ErrInvalidHandle even if it
// was also shut down, and a missing packet is reported only while the handle is still open and
// running.
core::Error HeldPacketError(bool closed, bool shut, bool found) {
  if (closed) return MakeSysError(ErrInvalidHandle, "дескриптор закрыт");
  if (shut) return MakeSysError(ErrNoData, "дескриптор остановлен");
  if (!found) return MakeSysError(0, "пакет уже не у дескриптора", EINVAL);
  return {};
}

}  // namespace detail

}  // namespace vb::windivert
