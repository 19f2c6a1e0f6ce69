// The program's roles besides the desktop, chosen by main from the command line.
// Thread safety: each runs once, from main.
#pragma once

namespace vb::gui {

// "--service": serves the launcher socket until SIGTERM.
int runService();
// "--grant [ARG]", run by pkexec: starts the program for the user who asked, with its rights.
int runGrant(int argc, char** argv);
// First step of the desktop role: true when another copy with capture rights is being started
// (through the service, else pkexec) and this one must exit.
bool elevateOrExit(int argc, char** argv);
// Keeps the service of an installed program right; needs root, so the grant step runs it.
void ensureService();
// "--uninstall": asks, then removes the installation (through pkexec when not root).
int runUninstall(int argc, char** argv);

}  // namespace vb::gui
