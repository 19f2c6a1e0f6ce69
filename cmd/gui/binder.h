// Binder: how a part of the controller offers its page methods. Each method is bound once, in
// the part that does the work, with typed parameters and a typed result; the binder reads the
// page's JSON array of positional arguments into those parameters and turns the result into the
// answer (a JSON value and an error text). The list of what was bound (name, argument types,
// result) is kept for the test that holds it against the page's op list.
//
//   void Servers::Bind(Binder& b) {
//     b.Method("TestServer", [this](const std::string& id) { return Test(id); });
//     b.Command("SelectServer", [this](const std::string& id) { return Select(id); });
//   }
//
// A Command answers with the fresh State and its error; a Method with its own result:
//   State → the State; core::Error → null and the error; void → null;
//   std::vector<T> → a list (null when empty); std::pair<T, core::Error> → T's JSON, or null
//   beside the error. A new argument type is one more argFrom overload and argName.
//
// Thread safety: binding happens once, before the page can call; the bound methods may then run
// on any number of threads at once (the parts' own locks protect them).
#pragma once

#include "cmd/gui/views.h"
#include "internal/core/error.h"
#include "internal/settings/settings.h"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vb::gui {

// A bound method's answer: the value (null when there is none) and the error's text, if any.
struct CallReply {
  json result;
  std::string error;
};
using BoundMethod = std::function<CallReply(const nlohmann::json& args)>;

// What was bound: the method's name, its argument types ("string", "bool", "record") and what
// it answers ("state", "auth", "value", "list", "none").
struct MethodInfo {
  std::string Name;
  std::vector<std::string> Args;
  std::string Result;
};

// SECURITY: arguments come from the page; a wrong count or type is answered with an error, never
// thrown through the bridge or handed on as a default.
inline constexpr const char* kBadArgs = "неверные аргументы вызова";

bool argFrom(const nlohmann::json& a, size_t i, std::string& out);
bool argFrom(const nlohmann::json& a, size_t i, bool& out);
// A record whose members have the wrong type is still handed on, without those members: the
// method's own checks (and refusals) answer it as they answer a record the page left incomplete.
bool argFrom(const nlohmann::json& a, size_t i, settings::CustomGame& out);
inline const char* argName(const std::string*) { return "string"; }
inline const char* argName(const bool*) { return "bool"; }
inline const char* argName(const settings::CustomGame*) { return "record"; }

namespace binding {

template <class T>
json toJSON(const T& v) {
  return json(v);
}
template <class T>
json toJSON(const std::vector<T>& v) {
  return jsonList(v);
}

inline CallReply reply(const State& s) { return {json(s), ""}; }
inline CallReply reply(const core::Error& e) { return {nullptr, e ? e.text() : ""}; }
template <class T>
CallReply reply(const std::vector<T>& v) {
  return {jsonList(v), ""};
}
template <class T>
CallReply reply(const std::pair<T, core::Error>& r) {
  if (r.second) return {nullptr, r.second.text()};
  return {toJSON(r.first), ""};
}

template <class R>
struct resultName {
  static constexpr const char* value = "value";
};
template <>
struct resultName<void> {
  static constexpr const char* value = "none";
};
template <>
struct resultName<core::Error> {
  static constexpr const char* value = "none";
};
template <>
struct resultName<State> {
  static constexpr const char* value = "state";
};
template <class T>
struct resultName<std::vector<T>> {
  static constexpr const char* value = "list";
};
template <class T>
struct resultName<std::pair<std::vector<T>, core::Error>> {
  static constexpr const char* value = "list";
};
template <>
struct resultName<std::pair<AuthResult, core::Error>> {
  static constexpr const char* value = "auth";
};

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};

}  // namespace binding

class Binder {
 public:
  using Sink = std::function<void(std::string, BoundMethod)>;
  using StateSource = std::function<State()>;

  Binder(Sink sink, StateSource state) : sink_(std::move(sink)), state_(std::move(state)) {}

  // Binds `f` (a lambda): its parameters are read from the call's arguments by type, its result
  // is the answer.
  template <class F>
  void Method(std::string name, F f) {
    using Sig = binding::signature<F>;
    using R = typename Sig::result;
    bindTuple<typename Sig::args>(std::move(name), binding::resultName<R>::value,
                                  [f](auto&&... a) -> CallReply {
                                    if constexpr (std::is_void_v<R>) {
                                      f(a...);
                                      return {nullptr, ""};
                                    } else {
                                      return binding::reply(f(a...));
                                    }
                                  });
  }

  // Binds a command: `f` returns a core::Error; the answer is the State after it, with the error.
  template <class F>
  void Command(std::string name, F f) {
    using Sig = binding::signature<F>;
    static_assert(std::is_same_v<typename Sig::result, core::Error>);
    bindTuple<typename Sig::args>(std::move(name), "state",
                                  [f, state = state_](auto&&... a) -> CallReply {
                                    core::Error err = f(a...);
                                    return {json(state()), err ? err.text() : ""};
                                  });
  }

  // The State as the page redraws from it, for results that carry it (a sign-in step's).
  const StateSource& stateSource() const { return state_; }
  const std::vector<MethodInfo>& methods() const { return methods_; }

 private:
  template <class Tuple, class Call>
  void bindTuple(std::string name, const char* result, Call call) {
    bindArgs(std::move(name), result, std::move(call),
             std::make_index_sequence<std::tuple_size_v<Tuple>>{}, static_cast<Tuple*>(nullptr));
  }

  template <class Call, size_t... I, class... A>
  void bindArgs(std::string name, const char* result, Call call, std::index_sequence<I...>,
                std::tuple<A...>*) {
    methods_.push_back({name, {argName(static_cast<const A*>(nullptr))...}, result});
    sink_(std::move(name), [call](const nlohmann::json& args) -> CallReply {
      std::tuple<A...> values;
      if (!(argFrom(args, I, std::get<I>(values)) && ...)) return {nullptr, kBadArgs};
      return call(std::get<I>(values)...);
    });
  }

  Sink sink_;
  StateSource state_;
  std::vector<MethodInfo> methods_;
};

}  // namespace vb::gui
