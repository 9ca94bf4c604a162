/*
 * Runs the main dialog as a modal template dialog and joins it to the core in both directions.
 * Window messages reach dialog_proc, which finds the object in the window's DWLP_USER slot, and
 * handle passes the relevant ones to core_ as intents. The core answers through the view methods,
 * which act on controls by their resource ids. Both directions rely on window_, which is set at
 * WM_INITDIALOG before the core hears of the opening and cleared at WM_DESTROY after it hears of
 * the closing.
 */
#include "main_dialog_win32.h"

#include <commctrl.h>
#include <commdlg.h>

#include <vector>

#include "dialog_messages.h"
#include "resource.h"

namespace krm::utility::win32 {
namespace {

int bar_id(ProgressBar bar) {
    switch (bar) {
        case ProgressBar::Erase:
            return IDC_ERASE_BAR;
        case ProgressBar::Update:
            return IDC_UPDATE_BAR;
        case ProgressBar::Check:
            return IDC_CHECK_BAR;
    }
    // Reached only by a value that matches no case; it falls back to the erase bar, so callers
    // still get a real control id.
    return IDC_ERASE_BAR;
}

int percent_id(ProgressBar bar) {
    switch (bar) {
        case ProgressBar::Erase:
            return IDC_ERASE_PERCENT;
        case ProgressBar::Update:
            return IDC_UPDATE_PERCENT;
        case ProgressBar::Check:
            return IDC_CHECK_PERCENT;
    }
    return IDC_ERASE_PERCENT;
}

int button_id(DialogButton button) {
    return button == DialogButton::Browse ? IDC_BROWSE : IDC_UPDATE;
}

// Centres window over its owner, as dialogs of this program open.
void centre_over_owner(HWND window) {
    const HWND owner = GetWindow(window, GW_OWNER);
    RECT area{};
    // Without an owner there is nothing to centre on, and the window stays where the template put
    // it.
    if (owner == nullptr || !GetWindowRect(owner, &area)) return;
    RECT self{};
    GetWindowRect(window, &self);
    const int width = self.right - self.left;
    const int height = self.bottom - self.top;
    // An owner from 100 to 500 and a window 200 wide give 100 + (400 - 200) / 2 = 200. A window
    // wider than its owner gets a negative offset and overhangs both sides equally. SWP_NOSIZE
    // makes the two zero sizes ignored.
    SetWindowPos(window, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK about_proc(HWND window, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            centre_over_owner(window);
            return TRUE;
        case WM_COMMAND:
            // IDCANCEL also arrives for Escape and the close box, so the box can be closed without
            // its button.
            if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
                EndDialog(window, LOWORD(wparam));
                return TRUE;
            }
            break;
    }
    return FALSE;
}

}  // namespace

// Returns an empty string when the path can't be read.
std::string application_name() {
    std::vector<char> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the path was cut off, so only a smaller one is
        // accepted; otherwise the buffer doubles and the call is repeated.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    std::string name(path.begin(), path.end());
    // The folder goes first, so that a dot in a folder name can't be taken for the extension. Only
    // the last dot counts: C:\Tools\Updater.v2.exe becomes Updater.v2.
    const std::size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

CKRM4420_MCU_Update_UtilityDlg::CKRM4420_MCU_Update_UtilityDlg(HINSTANCE instance, UpdateLibrary& library)
    : instance_(instance), icon_(LoadIconA(instance, MAKEINTRESOURCEA(IDR_MAINFRAME))), core_(library, *this) {}

// Blocks until EndDialog is called, and returns the value given there. The this pointer travels as
// the parameter of WM_INITDIALOG, so the object must stay alive for the whole run.
INT_PTR CKRM4420_MCU_Update_UtilityDlg::run() {
    return DialogBoxParamA(instance_, MAKEINTRESOURCEA(IDD_KRM4420_MCU_UPDATE_UTILITY_DIALOG), nullptr, dialog_proc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CKRM4420_MCU_Update_UtilityDlg::dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
        // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find this slot still null and
        // get default handling.
        SetWindowLongPtrA(window, DWLP_USER, lparam);
        reinterpret_cast<CKRM4420_MCU_Update_UtilityDlg*>(lparam)->window_ = window;
    }
    auto* self = reinterpret_cast<CKRM4420_MCU_Update_UtilityDlg*>(GetWindowLongPtrA(window, DWLP_USER));
    return self != nullptr ? self->handle(message, wparam, lparam) : FALSE;
}

INT_PTR CKRM4420_MCU_Update_UtilityDlg::handle(UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            core_.on_dialog_opened();
            return TRUE;  // the dialog manager gives the focus to the first control that takes it
        case WM_COMMAND:
            // Keyboard IDOK and IDCANCEL carry zero here, the same value as BN_CLICKED, so they
            // pass too; other control notifications stop here.
            if (HIWORD(wparam) != BN_CLICKED) break;
            switch (LOWORD(wparam)) {
                case IDC_BROWSE:
                    core_.on_browse_requested();
                    return TRUE;
                case IDC_UPDATE:
                    core_.on_update_requested();
                    return TRUE;
                // Enter (no button is the default, so Enter is OK), Escape,
                // the close box and the system menu's Close all end the dialog.
                case IDOK:
                case IDCANCEL:
                    EndDialog(window_, LOWORD(wparam));
                    return TRUE;
            }
            break;
        case WM_TIMER:
            if (!is_step_timer(wparam)) return FALSE;
            core_.on_step_timer();
            return TRUE;
        case WM_SYSCOMMAND:
            // FALSE keeps the system's own commands working: SC_CLOSE, for one, goes on to default
            // handling, which comes back as IDCANCEL.
            if (!is_about_command(wparam)) return FALSE;
            core_.on_about_requested();
            return TRUE;
        case WM_PAINT:
            return paint_minimised_icon() ? TRUE : FALSE;
        case WM_QUERYDRAGICON:
            // One of the few messages whose answer is the procedure's result.
            return reinterpret_cast<INT_PTR>(icon_);
        case WM_DESTROY:
            // The core is told while window_ is still valid and the child controls still exist,
            // since Windows destroys them after this message.
            core_.on_dialog_closed();
            window_ = nullptr;
            return FALSE;
    }
    return FALSE;
}

// While minimised (a window without a taskbar of its own, such as in a
// desktop without one), the dialog shows its icon centred in the client area.
bool CKRM4420_MCU_Update_UtilityDlg::paint_minimised_icon() {
    // This test must precede BeginPaint, which validates the update region and would leave default
    // painting nothing to draw.
    if (!IsIconic(window_)) return false;
    PAINTSTRUCT paint{};
    const HDC dc = BeginPaint(window_, &paint);
    SendMessageA(window_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int icon_width = GetSystemMetrics(SM_CXICON);
    const int icon_height = GetSystemMetrics(SM_CYICON);
    RECT client{};
    GetClientRect(window_, &client);
    // The added 1 rounds an odd gap up: a client 161 wide and an icon 32 wide give 130 / 2 = 65.
    const int x = (client.right - client.left - icon_width + 1) / 2;
    const int y = (client.bottom - client.top - icon_height + 1) / 2;
    DrawIcon(dc, x, y, icon_);
    EndPaint(window_, &paint);
    return true;
}

// Each call appends another separator and item, so one call per window is enough. An empty or
// absent string resource leaves the menu unchanged.
void CKRM4420_MCU_Update_UtilityDlg::add_about_menu_item(const std::string&) {
    // The item's text is string resource 101, so that a translated build
    // changes resources only.
    const HMENU menu = GetSystemMenu(window_, FALSE);
    if (menu == nullptr) return;
    char text[256] = {};
    if (LoadStringA(instance_, IDS_ABOUTBOX, text, sizeof text) <= 0 || text[0] == '\0') return;
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_STRING, IDM_ABOUTBOX, text);
}

void CKRM4420_MCU_Update_UtilityDlg::set_window_icon() {
    SendMessageA(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageA(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
}

void CKRM4420_MCU_Update_UtilityDlg::set_bar_range(ProgressBar bar, int low, int high) {
    // PBM_SETRANGE packs both limits into 16 bits each, so they must lie within 0 to 65535.
    SendDlgItemMessageA(window_, bar_id(bar), PBM_SETRANGE, 0, MAKELPARAM(low, high));
}

void CKRM4420_MCU_Update_UtilityDlg::set_bar_position(ProgressBar bar, int position) {
    SendDlgItemMessageA(window_, bar_id(bar), PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CKRM4420_MCU_Update_UtilityDlg::set_percent_text(ProgressBar bar, const std::string& text) {
    SetDlgItemTextA(window_, percent_id(bar), text.c_str());
}

void CKRM4420_MCU_Update_UtilityDlg::enable_button(DialogButton button, bool enabled) {
    EnableWindow(GetDlgItem(window_, button_id(button)), enabled ? TRUE : FALSE);
}

void CKRM4420_MCU_Update_UtilityDlg::set_check_option(bool ticked) {
    SendDlgItemMessageA(window_, IDC_CHECK_OPTION, BM_SETCHECK, ticked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool CKRM4420_MCU_Update_UtilityDlg::is_check_option_ticked() {
    // Any state but unchecked counts as ticked.
    return SendDlgItemMessageA(window_, IDC_CHECK_OPTION, BM_GETCHECK, 0, 0) != BST_UNCHECKED;
}

void CKRM4420_MCU_Update_UtilityDlg::set_file_name_text(const std::string& text) {
    SetDlgItemTextA(window_, IDC_FILE_NAME, text.c_str());
}

void CKRM4420_MCU_Update_UtilityDlg::set_id_text(const std::string& text) {
    SetDlgItemTextA(window_, IDC_IMAGE_ID, text.c_str());
}

void CKRM4420_MCU_Update_UtilityDlg::set_dll_version_text(const std::string& text) {
    SetDlgItemTextA(window_, IDC_DLL_VERSION, text.c_str());
}

// The message box runs its own message loop, so WM_TIMER can still reach handle, and through it
// the core, before this call returns.
void CKRM4420_MCU_Update_UtilityDlg::show_message(const std::string& text) {
    MessageBoxA(window_, text.c_str(), application_name().c_str(), MB_OK);
}

std::optional<std::string> CKRM4420_MCU_Update_UtilityDlg::choose_firmware_file() {
    // One filter entry, "BIN Files (*.BIN)" for "*.BIN"; the list ends with
    // an empty pair.
    static const char kFilter[] = "BIN Files (*.BIN)\0*.BIN\0";
    // The leading zero byte tells the file dialog that no name is preset.
    std::vector<char> path(32768, '\0');
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = window_;
    ofn.lpstrFilter = kFilter;
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = static_cast<DWORD>(path.size());
    ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
    // Cancelling and a failed call look the same to the core: no file.
    if (!GetOpenFileNameA(&ofn)) return std::nullopt;
    return std::string(path.data());
}

// Passing window_ as owner disables the main dialog meanwhile and gives centre_over_owner its
// reference.
void CKRM4420_MCU_Update_UtilityDlg::run_about_box() {
    DialogBoxParamA(instance_, MAKEINTRESOURCEA(IDD_ABOUTBOX), window_, about_proc, 0);
}

// The timer repeats until killed, and Windows raises the zero interval to its minimum. Arming
// again under the same id replaces the timer rather than adding a second.
void CKRM4420_MCU_Update_UtilityDlg::arm_step_timer() {
    // No callback: the step arrives as WM_TIMER, after input and painting.
    SetTimer(window_, kStepTimerId, 0, nullptr);
}

void CKRM4420_MCU_Update_UtilityDlg::kill_step_timer() {
    // With a null window KillTimer would no longer refer to this dialog's timer, so a call after
    // WM_DESTROY does nothing.
    if (window_ != nullptr) KillTimer(window_, kStepTimerId);
}

void CKRM4420_MCU_Update_UtilityDlg::end_dialog(DialogEnd how) {
    // EndDialog only marks the dialog as ending; WM_DESTROY, and with it on_dialog_closed, follows
    // once the current message has been handled.
    EndDialog(window_, how == DialogEnd::Ok ? IDOK : IDCANCEL);
}

}  // namespace krm::utility::win32
