// Modal message boxes for the moments a program has no window of its own (the uninstaller's
// question and its farewell): a GTK dialog on the user's display.
//
//   auto yes = shell::MessageBox("Vorna Zever", "Удалить?", shell::BoxKind::Question);
//   if (!yes) ... // no display or no GTK in this build: ask on the terminal instead
//
// Thread safety: call from one thread of a process that runs no other GTK window; returns once
// the box is closed.
#pragma once

#include "internal/core/error.h"

#include <string>

namespace vb::shell {

enum class BoxKind {
  Question,  // "Да" and "Нет", with "Нет" focused: a stray Enter never says yes
  Info,      // "ОК"
};

// Shows the box and waits: true for "Да" (a question) or "ОК"; false for "Нет" or a closed box.
// Fails when there is no display to show it on or the build has no GTK.
core::Result<bool> MessageBox(const std::string& title, const std::string& text, BoxKind kind);

}  // namespace vb::shell
