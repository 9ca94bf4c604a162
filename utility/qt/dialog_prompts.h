// The modal windows that the main dialog opens: the file chooser, the
// message box and the About box. They sit behind an interface so that tests
// can answer them without a nested event loop waiting for a click.
#pragma once

#include <QString>
#include <memory>
#include <optional>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace krm::utility::qt {

class DialogPrompts {
public:
    virtual ~DialogPrompts() = default;

    // The chosen or typed file's full path, which need not exist; nothing
    // when cancelled.
    virtual std::optional<QString> choose_firmware_file(QWidget* parent) = 0;
    // Returns once the operator has closed the box.
    virtual void show_message(QWidget* parent, const QString& text) = 0;
    virtual void run_about_box(QWidget* parent) = 0;
};

// The real windows, run modally.
class ModalPrompts final : public DialogPrompts {
public:
    std::optional<QString> choose_firmware_file(QWidget* parent) override;
    void show_message(QWidget* parent, const QString& text) override;
    void run_about_box(QWidget* parent) override;
};

// The file-open dialog for firmware images, ready to run.
std::unique_ptr<QFileDialog> make_firmware_file_dialog(QWidget* parent);
// A message box with one OK button and no icon, titled with the program name.
std::unique_ptr<QMessageBox> make_message_box(QWidget* parent, const QString& text);

// The executable's file name without its extension.
QString program_name();

}  // namespace krm::utility::qt
