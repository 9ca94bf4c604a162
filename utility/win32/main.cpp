// KRM4420_MCU_Update_Utility: the one-dialog update program for Windows.
#include <windows.h>

#include <commctrl.h>

#include "exports_steps.h"
#include "main_dialog_win32.h"

namespace krm::utility::win32 {

// Runs the main dialog modally; when it ends, however it ended, the program
// ends. No setting is ever read or written, so nothing is registered in the
// registry either.
class CKRM4420_MCU_Update_UtilityApp {
public:
    int run(HINSTANCE instance) {
        // The progress bars are common controls.
        INITCOMMONCONTROLSEX controls{};
        controls.dwSize = sizeof controls;
        controls.dwICC = ICC_WIN95_CLASSES;
        InitCommonControlsEx(&controls);

        ExportsSteps library;
        CKRM4420_MCU_Update_UtilityDlg dialog(instance, library);
        dialog.run();
        return 0;
    }
};

}  // namespace krm::utility::win32

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    krm::utility::win32::CKRM4420_MCU_Update_UtilityApp app;
    return app.run(instance);
}
