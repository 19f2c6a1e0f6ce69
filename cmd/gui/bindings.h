// The controller's exported methods as the page calls them: by name, with a JSON array of
// positional arguments, answered with a JSON value and an error text.
//
// Thread safety: the handlers may run on any number of threads at once; App's own locks
// protect it.
#pragma once

#include "cmd/gui/app.h"

#include <functional>
#include <string>

namespace vb::gui {

// A bound method's answer: the value (null when there is none) and the error's text, if any.
struct CallReply {
  json result;
  std::string error;
};
using BoundMethod = std::function<CallReply(const nlohmann::json& args)>;

// Hands every bound method of `app` to `bind`.
void BindMethods(App& app, const std::function<void(std::string, BoundMethod)>& bind);

}  // namespace vb::gui
