// Notifications in a build without libnotify.
#include "internal/shell/native.h"

namespace vb::shell {

// Empty, but it has to be a complete type for the unique_ptr in the destructor below.
struct NativeNotifier::Impl {};

// Fails on each call, so Shell::Notify returns this error, stores no notifier and does not get as
// far as Send.
core::Result<std::unique_ptr<NativeNotifier>> NativeNotifier::Open(const std::string&,
                                                                   NotificationHandler,
                                                                   core::Logger) {
  return core::Fail(core::Errorf("уведомления недоступны: программа собрана без libnotify"));
}
NativeNotifier::NativeNotifier(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
NativeNotifier::~NativeNotifier() = default;
core::Error NativeNotifier::Send(const Notification&) {
  return core::Errorf("уведомления недоступны: программа собрана без libnotify");
}

}  // namespace vb::shell
