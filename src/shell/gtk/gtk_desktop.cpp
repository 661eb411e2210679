#include "shell/gtk/gtk_desktop.h"

#include <gtk/gtk.h>

#include "shell/gtk/main_thread.h"

namespace mossgrove {

namespace {

struct Pending {
  DesktopServices::Answer done;
  MessageKind kind = MessageKind::Message;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  nlohmann::ordered_json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      answer = std::string(path);
      g_free(path);
    }
  }
  pending->done(answer);
  delete pending;
  g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (pending->kind == MessageKind::Message) {
    pending->done(nlohmann::ordered_json(nullptr));
  } else {
    pending->done(nlohmann::ordered_json(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK));
  }
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

GtkDesktop::GtkDesktop(std::shared_ptr<DesktopNotifier> notifier) : notifier_(std::move(notifier)) {}

void GtkDesktop::file_dialog(FileDialogOptions options, Answer done) {
  run_on_main_thread([this, options = std::move(options), done = std::move(done)]() mutable {
    const GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = options.title;
    if (title.empty()) title = options.directory ? "Select folder" : options.save ? "Save" : "Open";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent_, action, options.save ? "_Save" : options.directory ? "_Select" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Opened on "Recent" the chooser has no folder to select, and a path typed
    // there leaves Select greyed: it opens at the field's folder, else home.
    const std::string& wanted = options.default_path;
    const bool usable = !wanted.empty() && g_file_test(wanted.c_str(), G_FILE_TEST_IS_DIR);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), usable ? wanted.c_str() : g_get_home_dir());
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), new Pending{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

void GtkDesktop::message_dialog(MessageKind kind, std::string title, std::string message, Answer done) {
  run_on_main_thread([this, kind, title = std::move(title), message = std::move(message),
                      done = std::move(done)]() mutable {
    const GtkButtonsType buttons = kind == MessageKind::Ask       ? GTK_BUTTONS_YES_NO
                                   : kind == MessageKind::Confirm ? GTK_BUTTONS_OK_CANCEL
                                                                  : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        kind == MessageKind::Message ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, buttons, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* pending = new Pending{std::move(done), kind};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
    gtk_widget_show_all(dialog);
  });
}

void GtkDesktop::notify(std::string title, std::string body) {
  if (notifier_) notifier_->show({std::move(title), std::move(body)}, [](Status) {});
}

}  // namespace mossgrove
