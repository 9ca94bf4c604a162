// KRM4420_MCU_Update_Utility: the one-dialog update program.
#include <QApplication>

#include "app_icon.h"
#include "dialog_prompts.h"
#include "exports_steps.h"
#include "main_dialog.h"
#include "utility_texts.h"

namespace krm::utility::qt {

// Runs the main dialog modally; when it ends, however it ended, the program
// ends.
class CKRM4420_MCU_Update_UtilityApp {
public:
    int run(int argc, char** argv) {
        QApplication application(argc, argv);
        // The settings key is named, but the program stores nothing under it.
        QApplication::setOrganizationName(QString::fromLatin1(text::kSettingsKey));
        QApplication::setDesktopFileName(QString::fromLatin1(kIconName));
        QApplication::setWindowIcon(app_icon());

        ExportsSteps library;
        ModalPrompts prompts;
        CKRM4420_MCU_Update_UtilityDlg dialog(library, prompts);
        dialog.exec();
        return 0;
    }
};

}  // namespace krm::utility::qt

int main(int argc, char** argv) {
    krm::utility::qt::CKRM4420_MCU_Update_UtilityApp app;
    return app.run(argc, argv);
}
