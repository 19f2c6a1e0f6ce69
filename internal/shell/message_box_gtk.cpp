// Message boxes over GTK3.
#include "internal/shell/message_box.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace vb::shell {

core::Result<bool> MessageBox(const std::string& title, const std::string& text, BoxKind kind) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wl || !*wl)) {
    return core::Fail(core::Errorf("нет графического экрана (не задан DISPLAY)"));
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return core::Fail(core::Errorf("не удалось подключиться к графическому экрану {}",
                                   core::quote(x11 && *x11 ? x11 : wl)));
  }
  const bool question = kind == BoxKind::Question;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                          question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  // The program's icon, from the theme the installation fills.
  gtk_window_set_icon_name(GTK_WINDOW(box), "vorna-zever");
  // Message boxes lost their picture in GTK 3.12; a question or a notice without one reads as
  // any other window, so it is put back.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* picture = gtk_image_new_from_icon_name(
      question ? "dialog-question" : "dialog-information", GTK_ICON_SIZE_DIALOG);
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), picture);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(picture);
  // Our own labels: the answer must read the same whatever language the desktop speaks.
  if (question) {
    gtk_dialog_add_buttons(GTK_DIALOG(box), "Да", GTK_RESPONSE_YES, "Нет", GTK_RESPONSE_NO,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_NO));
  } else {
    gtk_dialog_add_button(GTK_DIALOG(box), "ОК", GTK_RESPONSE_OK);
  }
  const int answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // Let the box leave the screen before the caller starts its (possibly long) work.
  while (gtk_events_pending()) gtk_main_iteration();
  return answer == GTK_RESPONSE_YES || answer == GTK_RESPONSE_OK;
}

}  // namespace vb::shell
