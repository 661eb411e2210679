#pragma once

// The page's dialogs and notifications on the GTK desktop: a native folder
// or file chooser and message boxes, modal to the main window.

#include <memory>

#include "platform/desktop_notifier.h"
#include "shell/plugins.h"

typedef struct _GtkWindow GtkWindow;

namespace mossgrove {

class GtkDesktop final : public DesktopServices {
 public:
  explicit GtkDesktop(std::shared_ptr<DesktopNotifier> notifier);

  // The window the dialogs are modal to.
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  void file_dialog(FileDialogOptions options, Answer done) override;
  void message_dialog(MessageKind kind, std::string title, std::string message, Answer done) override;
  void notify(std::string title, std::string body) override;

 private:
  std::shared_ptr<DesktopNotifier> notifier_;
  GtkWindow* parent_ = nullptr;
};

}  // namespace mossgrove
