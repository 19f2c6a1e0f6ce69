// Error values that cross module boundaries, and Result<T>.
//
// An Error is a cheap shared handle (copying it never allocates). Three kinds exist:
//   - fixed values made once with Error::New and compared by identity (err.is(ErrShortPacket));
//   - typed errors made with Error::Typed(payload, text) and reached with err.as<T>();
//   - wrapped errors made with Errorf("путь {}: {}", quote(name), cause), which keep every Error
//     argument as a cause, so is() and as() still find what is underneath.
// A default-constructed Error is "no error" (false in a boolean context), which is what
// functions that return a bare Error give on success.
//
//   static const Error ErrBad = Error::New("bad");
//   Result<int> f() { return Fail(Errorf("чтение {}: {}", quote(path), ErrBad)); }
//   if (auto r = f(); !r && r.error().is(ErrBad)) ...
//
// Thread safety: an Error is immutable; copies may be used from any thread.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vb::core {

class Error {
 public:
  Error() = default;

  // A fresh error value with its own identity.
  static Error New(std::string text);

  // An error that carries a typed payload, reachable with as<T>() through any wrapping.
  template <class T>
  static Error Typed(T payload, std::string text) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->payload = std::make_shared<const T>(std::move(payload));
    n->payloadType = &typeid(T);
    return Error(std::move(n));
  }

  // An error with the given text that keeps `causes` (the "%w" of a format).
  static Error Wrapped(std::string text, std::vector<Error> causes);

  // All non-empty errors joined, their texts separated by line feeds; no error when all are empty.
  static Error Join(const std::vector<Error>& errs);

  explicit operator bool() const { return node_ != nullptr; }
  // The error's text; empty for "no error".
  const std::string& text() const;

  // True when this error or any error in its cause tree is `target` itself.
  bool is(const Error& target) const;

  // The first payload of type T in the cause tree (depth first), or nullptr.
  template <class T>
  const T* as() const {
    return static_cast<const T*>(find(typeid(T)));
  }

  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const void* find(const std::type_info& t) const;

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

namespace detail {
inline void collect(std::vector<Error>&) {}
template <class A, class... R>
void collect(std::vector<Error>& out, const A& a, const R&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  collect(out, rest...);
}
}  // namespace detail

// Formats with fmt and keeps every Error argument as a cause ("%w" semantics).
// To print an error's text without keeping it ("%v"), pass err.text().
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  std::vector<Error> causes;
  detail::collect(causes, args...);
  std::string text = fmt::format(f, std::forward<A>(args)...);
  return Error::Wrapped(std::move(text), std::move(causes));
}

// "what: <the system's text for errno e>", with that text kept as the cause.
Error ErrnoError(std::string_view what, int e);

// Go's %q: the text in double quotes with backslash escapes for quotes, backslashes, control
// and non-printable characters; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// Whether a text needs quoting in a log line (empty, space, '=', '"' or non-printable).
bool needsQuoting(std::string_view s);

}  // namespace vb::core

template <>
struct fmt::formatter<vb::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vb::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(e.text()), ctx);
  }
};
