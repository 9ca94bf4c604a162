// Answers the dialog's file chooser, message boxes and About box at once,
// so that no test waits on a modal window; or, for tests of the chooser
// itself, runs the program's own chooser for a FileDialogOperator to answer.
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "dialog_prompts.h"

namespace krm::utility::testing {

class ScriptedPrompts final : public qt::DialogPrompts {
public:
    std::deque<QString> files;  // the operator's choices; once they run out, a cancel
    bool real_file_dialog = false;
    std::vector<QString> messages;
    int file_dialogs = 0;
    int about_runs = 0;
    std::function<void(const QString&)> on_message;

    std::optional<QString> choose_firmware_file(QWidget* parent) override {
        ++file_dialogs;
        if (real_file_dialog) return qt::ModalPrompts().choose_firmware_file(parent);
        if (files.empty()) return std::nullopt;
        QString file = files.front();
        files.pop_front();
        return std::optional<QString>(std::move(file));
    }
    void show_message(QWidget*, const QString& text) override {
        messages.push_back(text);
        if (on_message) on_message(text);
    }
    void run_about_box(QWidget*) override { ++about_runs; }
};

}  // namespace krm::utility::testing
