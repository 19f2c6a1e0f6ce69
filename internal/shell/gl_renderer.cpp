/*
 * Asks EGL which renderer serves the default display and judges from its name whether drawing is
 * done in software. The probe sets up a display, a config and a context, reads one string, then
 * takes them down in reverse. SoftwareRenderer accepts that result directly, counting a missing
 * name as software.
 */
#include "internal/shell/gl_renderer.h"

#include "internal/core/text.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <array>

namespace vb::shell {

std::optional<std::string> ProbeGLRenderer() {
  EGLDisplay dpy = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (dpy == EGL_NO_DISPLAY) return std::nullopt;
  EGLint major = 0;
  EGLint minor = 0;
  if (!eglInitialize(dpy, &major, &minor)) return std::nullopt;
  std::optional<std::string> name;
  const EGLint attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig cfg = nullptr;
  EGLint n = 0;
  if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(dpy, attrs, &cfg, 1, &n) && n == 1) {
    const EGLint ctxAttrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, cfg, EGL_NO_CONTEXT, ctxAttrs);
    if (ctx != EGL_NO_CONTEXT) {
      // No surface: the name is all we want, and every current Mesa driver allows this.
      if (eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
        // The string belongs to GL, so it is copied while the context is still current.
        if (const auto* s = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = s;
        // EGL puts off destroying a context that is still current, so it is released first.
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(dpy, ctx);
    }
  }
  eglTerminate(dpy);
  return name;
}

bool SoftwareRenderer(const std::optional<std::string>& renderer) {
  if (!renderer) return true;
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                                "swiftshader", "software"};
  const std::string name = core::ToLower(*renderer);
  // Renderer names carry details around the driver's name, hence a substring match.
  for (auto s : kSoftware) {
    if (name.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vb::shell
