// Renders the update utility's windows to PNG files, for people to look at:
// the main dialog idle with an image loaded, in the middle of an update, and
// after it; the final message box; the About box. Runs the real dialog over
// the real library against the simulated device. Meant to run under Xvfb
// (scripts/screenshot-dialog), so what is saved is what the X server shows.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>

#include "about_dialog.h"
#include "device.h"
#include "dialog_prompts.h"
#include "exports_steps.h"
#include "main_dialog.h"
#include "scripted_prompts.h"
#include "test_image.h"

namespace {

using namespace krm::utility;

bool save(QWidget& window, const QDir& dir, const char* name) {
    // From the X server, not from Qt's own painting.
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    const QString path = dir.filePath(QString::fromLatin1(name));
    const bool saved = !shot.isNull() && shot.save(path, "PNG");
    std::printf("%s %s (%dx%d)\n", saved ? "wrote" : "FAILED", qPrintable(path), shot.width(), shot.height());
    return saved;
}

// The real library; on the first block after the programming pass has
// passed `at_percent`, it hands the dialog, as painted, to `capture`.
class CapturingLibrary final : public UpdateLibrary {
public:
    int at_percent = 45;
    std::function<void()> capture;

    void get_dll_version(std::int32_t* major, std::int32_t* minor) override { real_.get_dll_version(major, minor); }
    std::int32_t connect() override { return real_.connect(); }
    void disconnect() override { real_.disconnect(); }
    std::int32_t load_bin_file(const char* path, char* id, std::uint32_t capacity) override {
        return real_.load_bin_file(path, id, capacity);
    }
    std::int32_t enter_update_mode_and_erase_flash() override { return real_.enter_update_mode_and_erase_flash(); }
    std::int32_t start() override { return real_.start(); }
    std::int32_t do_update() override {
        // The event loop has run since the last block was shown.
        if (capture && last_percent_ >= at_percent) std::exchange(capture, nullptr)();
        return real_.do_update();
    }
    std::int32_t is_update_finish(std::int32_t* percent) override {
        const std::int32_t result = real_.is_update_finish(percent);
        last_percent_ = *percent;
        return result;
    }
    std::int32_t check_start() override { return real_.check_start(); }
    std::int32_t do_check() override { return real_.do_check(); }
    std::int32_t is_check_finish(std::int32_t* percent) override { return real_.is_check_finish(percent); }
    std::int32_t finish() override { return real_.finish(); }
    std::int32_t reboot() override { return real_.reboot(); }

private:
    ExportsSteps real_;
    std::int32_t last_percent_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    bool ok = true;

    krm::devsim::Options options;
    options.initial_mode = 1;
    krm::devsim::Device device(options);
    ::setenv("KRM4420_MCU_PORT", device.slave_path().c_str(), 1);
    // A fixed path, so that the pictures do not change from run to run.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "KRM4420 firmware";
    std::filesystem::create_directories(folder);
    const std::string image = (folder / "KRM4420_APP_V1.BIN").string();
    {
        const krm::test::Bytes bytes = krm::test::make_image(0x10000 + 96 * 1024, "KR442A01");
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    struct RemoveFolder {
        std::filesystem::path path;
        ~RemoveFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_folder{folder};

    CapturingLibrary library;
    testing::ScriptedPrompts prompts;
    prompts.files.push_back(QString::fromStdString(image));
    qt::CKRM4420_MCU_Update_UtilityDlg dialog(library, prompts);
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) return 1;

    dialog.findChild<QPushButton*>(QStringLiteral("browseButton"))->click();
    dialog.findChild<QCheckBox*>(QStringLiteral("checkOption"))->setChecked(true);
    QTest::qWait(100);  // painting only; nothing runs meanwhile
    ok &= save(dialog, out, "dialog-idle.png");

    library.capture = [&] { ok &= save(dialog, out, "dialog-updating.png"); };
    dialog.findChild<QPushButton*>(QStringLiteral("updateButton"))->click();
    if (!QTest::qWaitFor([&] { return !prompts.messages.empty(); }, 60000)) return 1;
    QTest::qWait(100);
    ok &= save(dialog, out, "dialog-finished.png");

    const auto box = qt::make_message_box(&dialog, prompts.messages.front());
    box->show();
    if (!QTest::qWaitForWindowExposed(box.get())) return 1;
    QTest::qWait(100);
    ok &= save(*box, out, "message-finished.png");
    box->hide();

    qt::CAboutDlg about(&dialog);
    about.show();
    if (!QTest::qWaitForWindowExposed(&about)) return 1;
    QTest::qWait(100);
    ok &= save(about, out, "about.png");
    return ok ? 0 : 1;
}
