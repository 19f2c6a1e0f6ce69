// Desktop notifications over libnotify. Everything here runs on the window thread (libnotify's
// action callbacks arrive through GTK's main loop).
#include "internal/shell/native.h"

#include <libnotify/notify.h>

#include <map>

namespace vb::shell {

// Keeps one entry per notification ID. Send fills or reuses the entry, OnAction reads it on a
// click, and OnClosed removes it when the notification goes away.
struct NativeNotifier::Impl {
  struct Shown {
    // Owns one GObject reference, given back in OnClosed, in ~Impl or in Send when showing fails.
    NotifyNotification* n = nullptr;
    std::map<std::string, std::string> data;
  };
  // What a libnotify callback needs to find its notification again.
  struct Key {
    Impl* impl;
    std::string id;
  };

  std::map<std::string, Shown> shown;
  NotificationHandler onActivate;
  core::Logger log;

  static void OnAction(NotifyNotification*, char*, gpointer p) {
    auto* k = static_cast<Key*>(p);
    auto it = k->impl->shown.find(k->id);
    // The entry may already be gone if the notification was closed first; the click is then
    // dropped.
    if (it == k->impl->shown.end()) return;
    auto data = it->second.data;  // the handler may send a new notification under this id
    if (k->impl->onActivate) k->impl->onActivate(k->id, data);
  }

  // The signal hands over only the object, not the ID, so the entry is found by comparing
  // pointers.
  static void OnClosed(NotifyNotification* n, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    for (auto it = self->shown.begin(); it != self->shown.end(); ++it) {
      if (it->second.n == n) {
        g_signal_handlers_disconnect_by_data(n, self);
        g_object_unref(n);
        self->shown.erase(it);
        return;
      }
    }
  }

  ~Impl() {
    for (auto& [id, s] : shown) {
      // Disconnected before closing, so that a resulting "closed" signal cannot call OnClosed on
      // an Impl that is being destroyed.
      g_signal_handlers_disconnect_by_data(s.n, this);
      notify_notification_close(s.n, nullptr);
      g_object_unref(s.n);
    }
  }
};

core::Result<std::unique_ptr<NativeNotifier>> NativeNotifier::Open(const std::string& appName,
                                                                   NotificationHandler onActivate,
                                                                   core::Logger log) {
  // libnotify is initialised once per process, so a later Open skips notify_init and its appName
  // has no effect.
  if (!notify_is_initted() && !notify_init(appName.c_str())) {
    return core::Fail(core::Errorf("уведомления недоступны: служба уведомлений не отвечает"));
  }
  auto impl = std::make_unique<Impl>();
  impl->onActivate = std::move(onActivate);
  impl->log = std::move(log);
  return std::unique_ptr<NativeNotifier>(new NativeNotifier(std::move(impl)));
}

NativeNotifier::NativeNotifier(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
NativeNotifier::~NativeNotifier() = default;

core::Error NativeNotifier::Send(const Notification& note) {
  // A new ID gets an empty entry with a null n and takes the else branch. Sending ID "1" twice
  // creates one object and then updates it.
  auto& s = impl_->shown[note.ID];
  if (s.n) {
    notify_notification_update(s.n, note.Title.c_str(), note.Body.c_str(), nullptr);
    // The old "default" action goes, together with its Key, because a fresh one is added below on
    // both paths.
    notify_notification_clear_actions(s.n);
  } else {
    s.n = notify_notification_new(note.Title.c_str(), note.Body.c_str(), nullptr);
    g_signal_connect(s.n, "closed", G_CALLBACK(Impl::OnClosed), impl_.get());
  }
  s.data = note.Data;
  // "default" is the action of a click on the notification itself.
  notify_notification_add_action(s.n, "default", "Открыть", NOTIFY_ACTION_CALLBACK(Impl::OnAction),
                                 new Impl::Key{impl_.get(), note.ID},
                                 [](gpointer p) { delete static_cast<Impl::Key*>(p); });
  GError* err = nullptr;
  if (!notify_notification_show(s.n, &err)) {
    // Copied before g_error_free releases the message; err can also be null, hence the fallback
    // text.
    std::string why = err && err->message ? err->message : "нет ответа";
    if (err) g_error_free(err);
    g_signal_handlers_disconnect_by_data(s.n, impl_.get());
    g_object_unref(s.n);
    // Erased last, since s refers into this entry. A failed update drops the entry too, so the
    // next Send with this ID starts from a new object.
    impl_->shown.erase(note.ID);
    return core::Errorf("уведомление не показано: {}", why);
  }
  return {};
}

}  // namespace vb::shell
