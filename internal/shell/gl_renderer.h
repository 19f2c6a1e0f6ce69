// What draws the window's pixels: the OpenGL renderer this process gets from the desktop, asked
// the same way the page's engine asks (EGL on the default display), so the window can tell a
// graphics card from a software rasteriser (llvmpipe on a virtual machine, a remote desktop or a
// driver without acceleration). WebKitGTK hides the real renderer from the page (WebGL reports
// a fixed name), so this is the only place that can know.
//
//   auto r = shell::ProbeGLRenderer();      // ~tens of ms: call once, before the page loads
//   if (shell::SoftwareRenderer(r)) ...     // paint on the CPU, light animation
//
// Internal to the shell. Thread safety: call from one thread at a time (it makes and drops a
// GL context of its own on the calling thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vb::shell {

// The renderer's name, or nullopt when no GL context can be made at all.
std::optional<std::string> ProbeGLRenderer();

// True for software rasterisers, and when there is no GL at all.
bool SoftwareRenderer(const std::optional<std::string>& renderer);

}  // namespace vb::shell
