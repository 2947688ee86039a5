// The GTK adapter's native dialogs: GtkFileChooserDialog and GtkMessageDialog,
// modal to their window. The core has checked and filled in the request; here
// it only becomes widgets, and the user's response becomes a DialogResult.
// GUI thread.
//
// GtkFileChooserDialog rather than GtkFileChooserNative: the native one goes
// through the desktop portal where there is one, whose dialog lives in another
// process, is not transient for our window on X11 and cannot be taken down
// with the window; the shell is not sandboxed, so the portal brings nothing.
#include <gtk/gtk.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shell/log/log.h"
#include "shell/toolkit/gtk/gtk_windows.h"

namespace shell::toolkit {
namespace {

using Family = DialogRequest::Family;

GtkWidget* file_dialog(GtkWindow* parent, const DialogRequest& request) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "開啟";
  if (request.family == Family::SAVE_FILE) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "儲存";
  } else if (request.family == Family::FOLDER) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "選擇";
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), parent, action, "取消",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Paths are what the caller gets: nothing that lives only behind a URI.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (request.family == Family::SAVE_FILE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.file_name) gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
  }
  // A folder that does not exist leaves the dialog in its own starting folder.
  if (request.directory) gtk_file_chooser_set_current_folder(chooser, request.directory->c_str());
  for (const FileFilter& entry : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.label.c_str());
    for (const std::string& pattern : entry.patterns) {
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    if (&entry == &request.filters.front()) gtk_file_chooser_set_filter(chooser, filter);
  }
  return dialog;
}

GtkWidget* message_dialog(GtkWindow* parent, const DialogRequest& request) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  switch (request.kind) {
    case MessageKind::INFO:
      type = GTK_MESSAGE_INFO;
      break;
    case MessageKind::WARNING:
      type = GTK_MESSAGE_WARNING;
      break;
    case MessageKind::FAILURE:
      type = GTK_MESSAGE_ERROR;
      break;
    case MessageKind::QUESTION:
      type = GTK_MESSAGE_QUESTION;
      break;
  }
  // The text goes through "%s": it is the bundle's plain text, never a
  // format or markup of its own.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  // Our own labels: GTK's stock ones follow the system's language, the
  // shell's texts are Traditional Chinese everywhere.
  GtkDialog* box = GTK_DIALOG(dialog);
  switch (request.buttons) {
    case MessageButtons::OK:
      gtk_dialog_add_button(box, "確定", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(box, GTK_RESPONSE_OK);
      break;
    case MessageButtons::OK_CANCEL:
      gtk_dialog_add_button(box, "取消", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(box, "確定", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(box, GTK_RESPONSE_OK);
      break;
    case MessageButtons::YES_NO:
      gtk_dialog_add_button(box, "否", GTK_RESPONSE_NO);
      gtk_dialog_add_button(box, "是", GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(box, GTK_RESPONSE_YES);
      break;
  }
  return dialog;
}

std::optional<MessageAnswer> message_answer_of(gint response) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return MessageAnswer::OK;
    case GTK_RESPONSE_CANCEL:
      return MessageAnswer::CANCEL;
    case GTK_RESPONSE_YES:
      return MessageAnswer::YES;
    case GTK_RESPONSE_NO:
      return MessageAnswer::NO;
    default:  // closed by Escape or the window manager
      return std::nullopt;
  }
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item != nullptr; item = item->next) {
    paths.emplace_back(static_cast<const char*>(item->data));
  }
  g_slist_free_full(names, g_free);
  return paths;
}

}  // namespace

void GtkWebkitWindows::show_dialog(WindowId id, const DialogRequest& request, DialogDone done) {
  Window* window = find(id);
  if (window == nullptr) throw std::logic_error("a dialog for a window this adapter never made");
  GtkWindow* parent = GTK_WINDOW(window->widget);
  GtkWidget* dialog = request.family == Family::MESSAGE ? message_dialog(parent, request)
                                                        : file_dialog(parent, request);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  // Held until the dialog is answered or taken down, so that a dialog GTK
  // has already destroyed along with its window is still safe to touch.
  g_object_ref(dialog);
  _dialogs.emplace(id, ShownDialog{dialog, std::move(done)});
  connect(dialog, "response",
          G_CALLBACK(+[](GtkDialog* shown, gint response, SignalTarget* target) {
            target->self->dialog_response(target->id, GTK_WIDGET(shown), response);
          }),
          id);
  gtk_window_present(GTK_WINDOW(dialog));
}

std::optional<GtkWebkitWindows::ShownDialog> GtkWebkitWindows::take_dialog(WindowId id) {
  auto it = _dialogs.find(id);
  if (it == _dialogs.end()) return std::nullopt;
  ShownDialog shown = std::move(it->second);
  _dialogs.erase(it);
  return shown;
}

void GtkWebkitWindows::close_dialog(WindowId id) {
  if (auto shown = take_dialog(id)) {
    gtk_widget_destroy(shown->widget);
    g_object_unref(shown->widget);
  }
}

// "response": the user answered, pressed Escape or closed the dialog.
void GtkWebkitWindows::dialog_response(WindowId id, GtkWidget* dialog, gint response) noexcept {
  try {
    auto it = _dialogs.find(id);
    if (it == _dialogs.end() || it->second.widget != dialog) return;
    ShownDialog shown = *take_dialog(id);
    DialogResult result;
    if (GTK_IS_FILE_CHOOSER(dialog)) {
      if (response == GTK_RESPONSE_ACCEPT) result.paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    } else {
      result.answer = message_answer_of(response);
    }
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    shown.done(std::move(result));
  } catch (...) {
    shell::log::error("對話框回應處理失敗", shell::log::describe(std::current_exception()));
  }
}

}  // namespace shell::toolkit
