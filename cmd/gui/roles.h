// The program's roles besides the desktop, chosen by main from the command line.
// Thread safety: each runs once, from main.
#pragma once

#include "internal/core/error.h"

#include <functional>
#include <string>

namespace vb::gui {

// What the first step of the desktop role asks of the system; tests replace it.
struct ElevateSteps {
  std::function<bool()> Elevated;                              // both capabilities held
  std::function<core::Result<std::string>()> Exe;              // our own program
  std::function<bool(const std::string& exe)> Installed;       // it is the installed one
  std::function<core::Error(const std::string& arg)> Request;  // the launcher service
  std::function<core::Error(const std::string& exe, const std::string& arg)> RunAsAdmin;  // pkexec
  std::function<void(const std::string& line)> Note;  // a line for whoever reads stderr
};
ElevateSteps RealElevateSteps();

// "--service": serves the launcher socket until SIGTERM.
int runService();
// "--grant [ARG]", run by pkexec: starts the program for the user who asked, with its rights.
int runGrant(int argc, char** argv);
// First step of the desktop role: true when another copy with capture rights is being started
// (through the service, else pkexec) and this one must exit.
bool elevateOrExit(int argc, char** argv, const ElevateSteps& steps = RealElevateSteps());
// Keeps the service of an installed program right; needs root, so the grant step runs it.
void ensureService();
// What "--uninstall" asks of the system and the user; tests replace it.
struct UninstallSteps {
  std::function<core::Result<std::string>()> Exe;  // our own program, in the install folder
  std::function<bool()> Root;
  std::function<bool(const std::string& title, const std::string& text)> Ask;     // true = yes
  std::function<void(const std::string& title, const std::string& text)> Inform;  // waits for OK
  // The removal as root: pkexec running "<exe> --uninstall --confirmed".
  std::function<core::Error(const std::string& exe)> Elevate;
  std::function<core::Error(const std::string& dir)> Remove;  // every step, for the asking user
  std::function<void(const std::string& line)> Note;
};
// Boxes on the display when there is one (else the terminal), pkexec, install::Uninstall.
UninstallSteps RealUninstallSteps();

// "--uninstall": asks, then removes the installation (through pkexec when not root).
int runUninstall(int argc, char** argv, const UninstallSteps& steps = RealUninstallSteps());

}  // namespace vb::gui
