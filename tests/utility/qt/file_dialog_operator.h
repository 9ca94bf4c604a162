// Plays the operator at the program's own file chooser, which runs modally:
// once it is open, goes to a folder, types a name into the file-name box and
// presses Enter. Whatever stays open after that (the chooser refusing the
// name, or a warning of its own) gets Escape, so that no test is left waiting
// in a modal loop.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>

namespace krm::utility::testing {

class FileDialogOperator {
public:
    FileDialogOperator(QString folder, QString typed) : folder_(std::move(folder)), typed_(std::move(typed)) {
        // Polls for the chooser from within its modal loop.
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { act(); });
        timer_.start();
    }

    // The chooser opened and the name went into its file-name box.
    bool typed() const { return typed_in_; }
    // The chooser was still open after Enter and had to be escaped.
    bool refused() const { return refused_; }
    // Texts of the boxes that the chooser opened over itself.
    const QStringList& warnings() const { return warnings_; }
    // What the chooser showed as the current folder after Enter.
    const QString& folder_after_enter() const { return folder_after_enter_; }

private:
    void act() {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            warnings_ << box->text();
            box->reject();
            return;
        }
        auto* chooser = qobject_cast<QFileDialog*>(modal);
        if (chooser == nullptr || !chooser->isVisible()) return;
        if (entered_) {
            refused_ = true;
            QTest::keyClick(chooser, Qt::Key_Escape);
            return;
        }
        auto* name_box = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (name_box == nullptr) return;
        chooser->setDirectory(folder_);
        name_box->setFocus();
        QTest::keyClicks(name_box, typed_);
        typed_in_ = name_box->text() == typed_;
        entered_ = true;
        // Pressed from a turn of its own: should Enter open a modal box, the
        // polling must not be stuck beneath it.
        QTimer::singleShot(0, name_box, [this, chooser, name_box] {
            QTest::keyClick(name_box, Qt::Key_Return);
            folder_after_enter_ = chooser->directory().absolutePath();
        });
    }

    QString folder_;
    QString typed_;
    QTimer timer_;
    bool typed_in_ = false;
    bool entered_ = false;
    bool refused_ = false;
    QStringList warnings_;
    QString folder_after_enter_;
};

}  // namespace krm::utility::testing
