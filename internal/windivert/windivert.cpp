#include "internal/windivert/windivert.h"

#include "internal/windivert/internal.h"

namespace vb::windivert {

core::Error MakeSysError(int code, std::string text, int os_errno) {
  return core::Error::Typed(SysError{code, os_errno}, std::move(text));
}

int ErrorCode(const core::Error& e) {
  const SysError* s = e.as<SysError>();
  return s ? s->code : 0;
}

namespace {

core::Error filterError(std::string_view text, std::string message, uint32_t pos) {
  std::string full =
      fmt::format("фильтр WinDivert: {} (позиция {} в {})", message, pos, core::quote(text));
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

core::Result<filter::Program> CompileForOpen(std::string_view text, uint32_t layer) {
  if (text.find('\0') != std::string_view::npos) {
    return core::Fail(MakeSysError(ErrInvalidParameter, "фильтр содержит нулевой байт"));
  }
  auto p = filter::Compile(text, layer);
  if (!p) {
    core::Error cause = filterError(text, p.error().message, p.error().pos);
    return core::Fail(core::Errorf(
        "WinDivertOpen: {}",
        core::Error::Wrapped(cause.text(),
                             {cause, MakeSysError(ErrInvalidParameter, "неверный параметр")})));
  }
  return std::move(*p);
}

core::Error CheckOpenArgs(uint32_t layer, uint64_t flags) {
  if (layer != LayerNetwork) {
    return core::Errorf(
        "WinDivertOpen: {}",
        MakeSysError(ErrInvalidParameter, fmt::format("уровень {} не поддерживается", layer)));
  }
  if (flags != FlagsNone) {
    return core::Errorf(
        "WinDivertOpen: {}",
        MakeSysError(ErrInvalidParameter, fmt::format("флаги {:#x} не поддерживаются", flags)));
  }
  return {};
}

}  // namespace detail

}  // namespace vb::windivert
