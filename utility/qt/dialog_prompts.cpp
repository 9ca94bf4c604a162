#include "dialog_prompts.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include "about_dialog.h"
#include "utility_texts.h"

namespace krm::utility::qt {

std::unique_ptr<QFileDialog> make_firmware_file_dialog(QWidget* parent) {
    auto dialog = std::make_unique<QFileDialog>(parent);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // A typed name need not exist: the library's load is the one judge of
    // the file, and its failure is the message the operator knows, as the
    // Windows dialog does it.
    dialog->setFileMode(QFileDialog::AnyFile);
    // Qt's own dialog matches name filters without regard to case, so
    // "*.BIN" also finds fw.bin on a case-sensitive file system; a desktop's
    // native chooser would not.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setNameFilter(QString::fromLatin1(text::kFileFilterLabel));
    return dialog;
}

std::unique_ptr<QMessageBox> make_message_box(QWidget* parent, const QString& text) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, program_name(), text, QMessageBox::Ok, parent);
    box->setEscapeButton(QMessageBox::Ok);
    // Plain text only, like the native box: no picture on the button either.
    box->button(QMessageBox::Ok)->setIcon(QIcon());
    return box;
}

QString program_name() {
    const QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty()) return QString::fromLatin1(text::kProgramName);
    return QFileInfo(path).completeBaseName();
}

std::optional<QString> ModalPrompts::choose_firmware_file(QWidget* parent) {
    const auto dialog = make_firmware_file_dialog(parent);
    if (dialog->exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog->selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return files.front();
}

void ModalPrompts::show_message(QWidget* parent, const QString& text) {
    make_message_box(parent, text)->exec();
}

void ModalPrompts::run_about_box(QWidget* parent) {
    CAboutDlg about(parent);
    about.exec();
}

}  // namespace krm::utility::qt
