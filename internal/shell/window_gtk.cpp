// The window over GTK3 and WebKitGTK 4.1. Everything here runs on the window thread.
#include "internal/shell/native.h"
#include "internal/shell/gl_renderer.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace vb::shell {

namespace {

// Injected into the page before its own scripts. A frameless window has no title bar to drag,
// so a press on the page's drag region asks the shell to move the window; controls inside it
// (and the navigation island, which the page styles as not draggable) keep their clicks.
// The page's side of the window. `softwareRendering` tells the page that its pixels are drawn
// without a graphics card, which WebKitGTK does not let it find out for itself (its WebGL
// names a fixed renderer), so it draws its light animation.
constexpr const char* kPageScript = R"JS((() => {
  const post = (m) => {
    try { window.webkit.messageHandlers.vbshell.postMessage(m); } catch (e) { /* not ours */ }
  };
  const noDrag = 'button,a,input,select,textarea,label,summary,[contenteditable],' +
                 '[role="button"],[data-no-drag],.nav';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail > 1) return;
    const t = e.target instanceof Element ? e.target : null;
    if (!t || !t.closest('[data-drag-region]') || t.closest(noDrag)) return;
    e.preventDefault();
    post('drag');
  }, true);
  window.vbShell = Object.freeze({
    drag: () => post('drag'),
    minimise: () => post('minimise'),
    toggleMaximise: () => post('toggleMaximise'),
    softwareRendering: SOFTWARE_RENDERING,
  });
})();)JS";

// After this many crashes of the page's process without a successful load in between, the
// window stops reloading (a page that crashes at once would otherwise spin forever).
constexpr int kMaxReloads = 3;

}  // namespace

struct NativeWindow::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowEvents ev;
  core::Logger log;
  std::string origin;
  bool resizable = false;
  bool maximised = false;
  int width = 0, height = 0;
  int crashes = 0;

  bool SameOrigin(std::string_view uri) const {
    if (!uri.starts_with(origin)) return false;
    auto rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
  }

  GdkMonitor* CurrentMonitor() {
    GdkDisplay* d = gtk_widget_get_display(window);
    GdkWindow* gw = gtk_widget_get_window(window);
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
    if (!m) m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return m;
  }

  void StartDrag() {
    GdkDisplay* d = gtk_widget_get_display(window);
    GdkDevice* ptr = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    if (!ptr) return;
    int x = 0, y = 0;
    gdk_device_get_position(ptr, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, gtk_get_current_event_time());
  }

  void Maximise() {
    if (maximised) {
      gtk_window_unmaximize(GTK_WINDOW(window));
    } else {
      gtk_window_maximize(GTK_WINDOW(window));
    }
  }

  // --- signal handlers ---

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (self->ev.close_requested) self->ev.close_requested();
    return TRUE;  // the shell decides; it ends the loop when the close goes ahead
  }

  static gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
    static_cast<Impl*>(p)->maximised = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
  }

  static void OnLoad(WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (e != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(v);
    if (!uri || !self->SameOrigin(uri)) return;
    self->crashes = 0;
    if (self->ev.page_loaded) self->ev.page_loaded();
  }

  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                           gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    std::string_view u = uri ? uri : "";
    if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (self->SameOrigin(u) || u == "about:blank")) {
      return FALSE;
    }
    // SECURITY: the window shows our page only. Anything else the user clicked goes to the
    // default browser; what a script tries on its own goes nowhere.
    webkit_policy_decision_ignore(d);
    bool web = u.starts_with("https://") || u.starts_with("http://");
    if (web && !self->SameOrigin(u) && webkit_navigation_action_is_user_gesture(a) &&
        self->ev.open_external) {
      self->ev.open_external(std::string(u));
    }
    return TRUE;
  }

  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                WebKitHitTestResult* hit, gpointer) {
    // Reload, back and "inspect" make no sense in an application window; copy and paste in
    // text fields and selections do.
    guint ctx = webkit_hit_test_result_get_context(hit);
    bool useful = (ctx & WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE) ||
                  (ctx & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION);
    return useful ? FALSE : TRUE;
  }

  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* r, gpointer) {
    // The page needs no camera, microphone, location or web notifications.
    webkit_permission_request_deny(r);
    return TRUE;
  }

  static void OnCrash(WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (++self->crashes > kMaxReloads) {
      self->log.Error("страница снова завершилась аварийно — больше не перезагружаю");
      return;
    }
    self->log.Warn("страница завершилась аварийно — перезагружаю",
                   {{"reason", static_cast<int>(reason)}});
    webkit_web_view_reload(v);
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    if (!v || !jsc_value_is_string(v)) return;
    char* s = jsc_value_to_string(v);
    std::string_view m = s ? s : "";
    if (m == "drag") {
      self->StartDrag();
    } else if (m == "minimise") {
      gtk_window_iconify(GTK_WINDOW(self->window));
    } else if (m == "toggleMaximise") {
      self->Maximise();
    }
    g_free(s);
  }
};

core::Result<std::unique_ptr<NativeWindow>> NativeWindow::Open(const Options& o, std::string origin,
                                                               WindowEvents ev, core::Logger log) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wl || !*wl)) {
    return core::Fail(core::Errorf(
        "окно недоступно: нет графического экрана (не задан DISPLAY) — запустите программу с "
        "--headless и откройте показанный адрес в браузере"));
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return core::Fail(core::Errorf(
        "окно недоступно: не удалось подключиться к графическому экрану {} — запустите "
        "программу с --headless и откройте показанный адрес в браузере",
        core::quote(x11 && *x11 ? x11 : wl)));
  }

  auto impl = std::make_unique<Impl>();
  impl->ev = std::move(ev);
  impl->log = std::move(log);
  impl->origin = std::move(origin);
  impl->resizable = o.resizable;
  impl->width = o.width;
  impl->height = o.height;

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               o.dark ? TRUE : FALSE, nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = win;
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), o.frameless ? FALSE : TRUE);
  // A GTK window marked not resizable takes its size from its content and will not shrink on
  // request; fixed size hints keep the user from resizing while our own SetSize still works.
  gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (!o.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, o.icon_png.data(), o.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_icon(GTK_WINDOW(win), pb);
    } else {
      impl->log.Warn("значок окна не прочитался");
    }
    g_object_unref(loader);
  }
  // The colour shows before the page has painted, so the window never flashes white.
  const auto& bg = o.background;
  std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", bg.r, bg.g,
                                bg.b, bg.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  // Nothing of the page is kept on disk: the origin changes every run (random port), so
  // stored data could never be found again anyway.
  WebKitWebContext* wctx = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx,
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(wctx);
  GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  webkit_web_view_set_background_color(impl->view, &rgba);
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // On a software rasteriser WebKit's GPU path costs more than painting on the CPU: each frame
  // goes through emulated GL and then once more through the X server (measured under Xvfb with
  // llvmpipe: the page process at 64 % of a core and the X server at 37 % while boosting, against
  // 40 % and 1 % with the same page painted on the CPU).
  const auto renderer = ProbeGLRenderer();
  const bool software = SoftwareRenderer(renderer);
  impl->log.Info("отрисовка окна",
                 {{"renderer", renderer.value_or("нет OpenGL")}, {"software", software}});
  if (software) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  std::string pageScript = kPageScript;
  const std::string_view flag = "SOFTWARE_RENDERING";
  pageScript.replace(pageScript.find(flag), flag.size(), software ? "true" : "false");

  WebKitUserScript* script =
      webkit_user_script_new(pageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-received::vbshell", G_CALLBACK(Impl::OnScriptMessage),
                   impl.get());
  webkit_user_content_manager_register_script_message_handler(ucm, "vbshell");
  g_object_unref(ucm);

  Impl* self = impl.get();
  g_signal_connect(win, "delete-event", G_CALLBACK(Impl::OnDelete), self);
  g_signal_connect(win, "window-state-event", G_CALLBACK(Impl::OnState), self);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(Impl::OnLoad), self);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(Impl::OnPolicy), self);
  g_signal_connect(impl->view, "context-menu", G_CALLBACK(Impl::OnContextMenu), self);
  g_signal_connect(impl->view, "permission-request", G_CALLBACK(Impl::OnPermission), self);
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(Impl::OnCrash), self);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(impl->view));
  auto w = std::unique_ptr<NativeWindow>(new NativeWindow(std::move(impl)));
  w->SetSize(o.width, o.height);
  return w;
}

NativeWindow::NativeWindow(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}

NativeWindow::~NativeWindow() {
  if (!impl_->window) return;
  // Handlers point at impl_: cut them before the widgets go, since destruction emits signals.
  g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(impl_->view),
                                       impl_.get());
  gtk_widget_destroy(impl_->window);
  impl_->window = nullptr;
  // Let GTK finish what the destruction queued (unmapping, the page process's goodbye).
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void NativeWindow::Load(const std::string& url) {
  webkit_web_view_load_uri(impl_->view, url.c_str());
}

void NativeWindow::Show() {
  gtk_widget_show_all(impl_->window);
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void NativeWindow::Hide() { gtk_widget_hide(impl_->window); }
void NativeWindow::Minimise() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }
void NativeWindow::StartDrag() { impl_->StartDrag(); }
void NativeWindow::ToggleMaximise() { impl_->Maximise(); }

void NativeWindow::SetSize(int w, int h) {
  if (w <= 0 || h <= 0) return;
  impl_->width = w;
  impl_->height = h;
  if (impl_->resizable) {
    gtk_window_set_default_size(GTK_WINDOW(impl_->window), w, h);
  } else {
    GdkGeometry g{};
    g.min_width = g.max_width = w;
    g.min_height = g.max_height = h;
    gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &g,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(GTK_WINDOW(impl_->window), w, h);
}

std::pair<int, int> NativeWindow::Size() {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  return {w, h};
}

void NativeWindow::Centre() {
  GdkMonitor* m = impl_->CurrentMonitor();
  if (!m) return;
  GdkRectangle wa{};
  gdk_monitor_get_workarea(m, &wa);
  // The size just asked for, not the one the window manager has yet to apply.
  int w = impl_->width, h = impl_->height;
  gtk_window_move(GTK_WINDOW(impl_->window), wa.x + std::max(0, (wa.width - w) / 2),
                  wa.y + std::max(0, (wa.height - h) / 2));
}

std::vector<Screen> NativeWindow::Screens() {
  std::vector<Screen> out;
  GdkDisplay* d = gtk_widget_get_display(impl_->window);
  GdkMonitor* cur = impl_->CurrentMonitor();
  int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    Screen s;
    s.x = r.x;
    s.y = r.y;
    s.width = r.width;
    s.height = r.height;
    s.scale = gdk_monitor_get_scale_factor(m);
    s.is_current = m == cur;
    s.is_primary = gdk_monitor_is_primary(m);
    out.push_back(s);
  }
  return out;
}

std::function<void()> NativeWindow::Waker(const std::shared_ptr<UiLoop>& loop) {
  return [weak = std::weak_ptr<UiLoop>(loop)] {
    // g_idle_add is safe from any thread; the weak pointer keeps a late wake-up harmless.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          if (auto l = static_cast<std::weak_ptr<UiLoop>*>(p)->lock()) l->Drain();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<UiLoop>(weak),
        [](gpointer p) { delete static_cast<std::weak_ptr<UiLoop>*>(p); });
  };
}

void NativeWindow::RunLoop() { gtk_main(); }

void NativeWindow::StopLoop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace vb::shell
