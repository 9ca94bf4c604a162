// The Windows update utility from outside, as an operator and as Windows see
// it:
//   UtilityResources  its resources (dialog templates, string, icon, version
//                     resource, manifest), read from the executable;
//   UtilityDialog     the running program, driven through its controls under
//                     a display: a failed connect, the timer events and
//                     system commands its procedure takes or leaves alone, a
//                     wrong file, and a whole update with the check option
//                     ticked against the simulated device on COM6.
// KRM_TEST_UTILITY names the executable; KRM_TEST_IMAGE the good image and
// KRM_TEST_SCRATCH a folder for test files (UtilityDialog only). With
// KRM_TEST_SHOT_REQUEST and KRM_TEST_SHOT_DONE set, the update asks the test
// script for a screenshot while it programs the flash.
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>
#include <dlgs.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krm4420_version.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kProgramName[] = "KRM4420_MCU_Update_Utility";
constexpr char kAboutCaption[] = "About KRM4420_MCU_Update_Utility";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::string utility_path() {
    const std::string path = env("KRM_TEST_UTILITY");
    return path.empty() ? "KRM4420_MCU_Update_Utility.exe" : path;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 30000ms) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return pred();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Resources

// Reads a DLGTEMPLATEEX: the header and every item.
class TemplateReader {
public:
    explicit TemplateReader(const std::uint8_t* p) : p_(p) {}
    std::uint16_t word() {
        std::uint16_t v;
        std::memcpy(&v, p_, 2);
        p_ += 2;
        return v;
    }
    std::uint32_t dword() {
        std::uint32_t v;
        std::memcpy(&v, p_, 4);
        p_ += 4;
        return v;
    }
    std::int16_t coordinate() { return static_cast<std::int16_t>(word()); }
    // A string, or an ordinal written as "#n".
    std::string sz_or_ord() {
        const std::uint16_t first = word();
        if (first == 0) return {};
        if (first == 0xFFFF) return "#" + std::to_string(word());
        std::string s(1, static_cast<char>(first));
        for (std::uint16_t c; (c = word()) != 0;) s += static_cast<char>(c);
        return s;
    }
    void align_dword(const std::uint8_t* base) {
        while ((p_ - base) % 4 != 0) ++p_;
    }
    void skip(std::size_t n) { p_ += n; }

private:
    const std::uint8_t* p_;
};

struct ControlInfo {
    std::int32_t id = 0;
    std::string window_class, text;
    int x = 0, y = 0, cx = 0, cy = 0;
    DWORD style = 0, ex_style = 0;
};

struct DialogInfo {
    DWORD style = 0, ex_style = 0;
    int cx = 0, cy = 0;
    std::string caption, font;
    int point_size = 0;
    std::vector<ControlInfo> controls;
};

std::string class_name(const std::string& sz_or_ord) {
    static const char* const kAtoms[] = {"Button", "Edit", "Static", "ListBox", "ScrollBar", "ComboBox"};
    if (sz_or_ord.size() > 1 && sz_or_ord[0] == '#') {
        const int atom = std::stoi(sz_or_ord.substr(1));
        if (atom >= 0x80 && atom <= 0x85) return kAtoms[atom - 0x80];
    }
    return sz_or_ord;
}

DialogInfo read_dialog(HMODULE module, int id) {
    DialogInfo d;
    const HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5));  // RT_DIALOG
    if (res == nullptr) return d;
    const auto* base = static_cast<const std::uint8_t*>(LockResource(LoadResource(module, res)));
    TemplateReader r(base);
    if (r.word() != 1 || r.word() != 0xFFFF) return d;  // not a DIALOGEX
    r.dword();                                          // help id
    d.ex_style = r.dword();
    d.style = r.dword();
    const int items = r.word();
    r.coordinate();
    r.coordinate();
    d.cx = r.coordinate();
    d.cy = r.coordinate();
    r.sz_or_ord();  // menu
    r.sz_or_ord();  // class
    d.caption = r.sz_or_ord();
    if (d.style & (DS_SETFONT | DS_SHELLFONT)) {
        d.point_size = r.word();
        r.word();   // weight
        r.skip(2);  // italic, charset
        d.font = r.sz_or_ord();
    }
    for (int i = 0; i < items; ++i) {
        r.align_dword(base);
        ControlInfo c;
        r.dword();  // help id
        c.ex_style = r.dword();
        c.style = r.dword();
        c.x = r.coordinate();
        c.y = r.coordinate();
        c.cx = r.coordinate();
        c.cy = r.coordinate();
        c.id = static_cast<std::int32_t>(r.dword());
        if (c.id == 0xFFFF) c.id = -1;
        c.window_class = class_name(r.sz_or_ord());
        c.text = r.sz_or_ord();
        r.skip(r.word());  // creation data
        d.controls.push_back(c);
    }
    return d;
}

enum class Kind { LeftText, RightText, Edit, ReadOnlyEdit, Push, DefaultPush, Bar, Check, Group, Icon };

struct ExpectedControl {
    std::int32_t id;
    Kind kind;
    const char* text;
    int x, y, cx, cy;
};

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Checks the class (window classes are case-insensitive) and the style that
// make a control what the kind says.
void expect_kind(const ControlInfo& c, Kind kind, const std::string& where) {
    EXPECT_EQ(c.style & (WS_CHILD | WS_VISIBLE), static_cast<DWORD>(WS_CHILD | WS_VISIBLE)) << where;
    switch (kind) {
        case Kind::LeftText:
        case Kind::RightText:
        case Kind::Icon: {
            EXPECT_EQ(lower(c.window_class), "static") << where;
            const DWORD type = c.style & SS_TYPEMASK;
            const DWORD want = kind == Kind::LeftText ? SS_LEFT : kind == Kind::RightText ? SS_RIGHT : SS_ICON;
            EXPECT_EQ(type, want) << where;
            break;
        }
        case Kind::Edit:
        case Kind::ReadOnlyEdit:
            EXPECT_EQ(lower(c.window_class), "edit") << where;
            EXPECT_TRUE(c.style & WS_BORDER) << where;
            EXPECT_TRUE(c.style & WS_TABSTOP) << where;
            EXPECT_FALSE(c.style & ES_MULTILINE) << where;
            EXPECT_EQ((c.style & ES_READONLY) != 0, kind == Kind::ReadOnlyEdit) << where;
            break;
        case Kind::Push:
        case Kind::DefaultPush:
            EXPECT_EQ(lower(c.window_class), "button") << where;
            EXPECT_EQ(c.style & BS_TYPEMASK,
                      kind == Kind::Push ? static_cast<DWORD>(BS_PUSHBUTTON) : static_cast<DWORD>(BS_DEFPUSHBUTTON))
                << where;
            EXPECT_TRUE(c.style & WS_TABSTOP) << where;
            break;
        case Kind::Bar:
            EXPECT_EQ(lower(c.window_class), lower(PROGRESS_CLASSA)) << where;
            EXPECT_TRUE(c.style & WS_BORDER) << where;
            break;
        case Kind::Check:
            EXPECT_EQ(lower(c.window_class), "button") << where;
            EXPECT_EQ(c.style & BS_TYPEMASK, static_cast<DWORD>(BS_AUTOCHECKBOX)) << where;
            EXPECT_TRUE(c.style & WS_TABSTOP) << where;
            break;
        case Kind::Group:
            EXPECT_EQ(lower(c.window_class), "button") << where;
            EXPECT_EQ(c.style & BS_TYPEMASK, static_cast<DWORD>(BS_GROUPBOX)) << where;
            break;
    }
}

void expect_controls(const DialogInfo& d, const ExpectedControl* expected, std::size_t count) {
    ASSERT_EQ(d.controls.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        const ControlInfo& c = d.controls[i];
        const ExpectedControl& e = expected[i];
        const std::string where = "control " + std::to_string(i) + " \"" + e.text + "\"";
        EXPECT_EQ(c.id, e.id) << where;
        EXPECT_EQ(c.text, e.text) << where;
        EXPECT_EQ(c.x, e.x) << where;
        EXPECT_EQ(c.y, e.y) << where;
        EXPECT_EQ(c.cx, e.cx) << where;
        EXPECT_EQ(c.cy, e.cy) << where;
        expect_kind(c, e.kind, where);
    }
}

class UtilityResources : public testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryExA(utility_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module_, nullptr) << utility_path();
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

// In template order, which is also the tab order.
const ExpectedControl kMainControls[] = {
    {-1, Kind::LeftText, "File Name :", 7, 9, 36, 8},
    {1000, Kind::Edit, "", 45, 7, 241, 14},
    {1001, Kind::Push, "...", 291, 7, 25, 14},
    {-1, Kind::LeftText, "Version :", 7, 27, 29, 8},
    {1002, Kind::ReadOnlyEdit, "", 45, 25, 86, 14},
    {1003, Kind::ReadOnlyEdit, "", 257, 25, 59, 14},
    {-1, Kind::LeftText, "Erase Flash :", 7, 46, 42, 8},
    {-1, Kind::LeftText, "Update Progress :", 7, 59, 59, 8},
    {-1, Kind::LeftText, "Check Progress :", 7, 73, 55, 8},
    {1004, Kind::Bar, "", 69, 48, 175, 6},
    {1005, Kind::Bar, "", 69, 61, 175, 6},
    {1006, Kind::Bar, "", 69, 74, 175, 6},
    {1007, Kind::RightText, "0%", 248, 46, 19, 8},
    {1008, Kind::RightText, "0%", 248, 59, 19, 8},
    {1009, Kind::RightText, "0%", 248, 73, 19, 8},
    {1010, Kind::Push, "Update", 272, 45, 46, 38},
    {1011, Kind::Check, "Check MCU code after successful upgrade.", 15, 101, 153, 10},
    {-1, Kind::Group, "Option", 7, 88, 310, 28},
};

const ExpectedControl kAboutControls[] = {
    {-1, Kind::Icon, "#128", 14, 14, 21, 20},
    {-1, Kind::LeftText, "KRM4420_MCU_Update_Utility, Version 1.0 x64", 42, 14, 155, 8},
    {IDOK, Kind::DefaultPush, "OK", 151, 41, 50, 14},
};

TEST_F(UtilityResources, MainDialogTemplate102) {
    const DialogInfo d = read_dialog(module_, 102);
    EXPECT_EQ(d.caption, "KRM4420_MCU_Update_Utility");
    EXPECT_EQ(d.cx, 325);
    EXPECT_EQ(d.cy, 124);
    EXPECT_EQ(d.font, "MS Shell Dlg");
    EXPECT_EQ(d.point_size, 8);
    const DWORD wanted = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_CENTER;
    EXPECT_EQ(d.style & wanted, wanted);
    EXPECT_EQ(d.style & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0u) << "no maximise box, no resizing";
    EXPECT_TRUE(d.ex_style & WS_EX_APPWINDOW) << "a taskbar button of its own";
    expect_controls(d, kMainControls, std::size(kMainControls));
}

TEST_F(UtilityResources, AboutBoxTemplate100) {
    const DialogInfo d = read_dialog(module_, 100);
    EXPECT_EQ(d.caption, "About KRM4420_MCU_Update_Utility");
    EXPECT_EQ(d.cx, 208);
    EXPECT_EQ(d.cy, 62);
    EXPECT_EQ(d.font, "MS Shell Dlg");
    EXPECT_EQ(d.point_size, 8);
    const DWORD wanted = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    EXPECT_EQ(d.style & wanted, wanted);
    EXPECT_EQ(d.style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0u);
    expect_controls(d, kAboutControls, std::size(kAboutControls));
}

TEST_F(UtilityResources, AboutMenuItemString101) {
    char text[256] = {};
    ASSERT_GT(LoadStringA(module_, 101, text, sizeof text), 0);
    EXPECT_STREQ(text, "&About KRM4420_MCU_Update_Utility...");
}

TEST_F(UtilityResources, IconGroup128HasEverySizeAndDepth) {
    const HRSRC res = FindResourceA(module_, MAKEINTRESOURCEA(128), MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
    ASSERT_NE(res, nullptr);
    const auto* p = static_cast<const std::uint8_t*>(LockResource(LoadResource(module_, res)));
    std::uint16_t count;
    std::memcpy(&count, p + 4, 2);
    std::vector<std::pair<int, int>> found;  // (size, bits per pixel)
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* e = p + 6 + 14 * i;  // GRPICONDIRENTRY
        std::uint16_t bpp;
        std::memcpy(&bpp, e + 6, 2);
        found.emplace_back(e[0] == 0 ? 256 : e[0], bpp);
    }
    std::sort(found.begin(), found.end());
    const std::vector<std::pair<int, int>> expected = {{16, 4},  {16, 8},  {16, 32}, {24, 4},  {24, 8},
                                                       {24, 32}, {32, 4},  {32, 8},  {32, 32}, {48, 4},
                                                       {48, 8},  {48, 32}, {256, 32}};
    EXPECT_EQ(found, expected);
}

TEST_F(UtilityResources, VersionResource) {
    const std::string path = utility_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // The one version of the build, as the version header has it.
    constexpr DWORD kMs = KRM4420_VERSION_MAJOR << 16 | KRM4420_VERSION_MINOR;
    constexpr DWORD kLs = KRM4420_VERSION_PATCH << 16 | KRM4420_VERSION_TWEAK;
    EXPECT_EQ(fixed->dwFileVersionMS, kMs);
    EXPECT_EQ(fixed->dwFileVersionLS, kLs);
    EXPECT_EQ(fixed->dwProductVersionMS, kMs);
    EXPECT_EQ(fixed->dwProductVersionLS, kLs);
    for (const char* key : {"FileVersion", "ProductVersion"}) {
        char* value = nullptr;
        const std::string query = std::string("\\StringFileInfo\\040904B0\\") + key;
        ASSERT_TRUE(VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) << key;
        EXPECT_STREQ(value, KRM4420_VERSION_STRING) << key;
    }
    for (const char* key : {"InternalName", "OriginalFilename"}) {
        char* value = nullptr;
        const std::string query = std::string("\\StringFileInfo\\040904B0\\") + key;
        ASSERT_TRUE(VerQueryValueA(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) << key;
        EXPECT_STREQ(value, "KRM4420_MCU_Update_Utility.exe") << key;
    }
}

TEST_F(UtilityResources, ManifestAsInvokerWithCommonControls6) {
    const HRSRC res = FindResourceA(module_, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));  // RT_MANIFEST
    ASSERT_NE(res, nullptr);
    const auto* p = static_cast<const char*>(LockResource(LoadResource(module_, res)));
    const std::string manifest(p, SizeofResource(module_, res));
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifest.find("name=\"KRM4420.MCU.Update.Utility\" version=\"" KRM4420_VERSION_STRING "\""),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// The running program

std::string window_class(HWND w) {
    char name[64] = {};
    GetClassNameA(w, name, sizeof name);
    return name;
}

// WM_GETTEXT: the text of a control in another process. Waits while the
// program is busy in a library call.
std::string text_of(HWND w) {
    char text[1024] = {};
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutA(w, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, 30000, &ignored))
        return "<no answer>";
    return text;
}

LRESULT send(HWND w, UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(w, message, wparam, lparam, SMTO_NORMAL, 30000, &result)) return -1;
    return static_cast<LRESULT>(result);
}

// Delivers a message and waits until the window has handled it: false when
// that takes longer than the limit (a modal loop opened by the handling, say).
bool deliver(HWND w, UINT message, WPARAM wparam, std::chrono::milliseconds limit = 10000ms) {
    DWORD_PTR ignored = 0;
    return SendMessageTimeoutA(w, message, wparam, 0, SMTO_NORMAL, static_cast<UINT>(limit.count()), &ignored) != 0;
}

enum class Which { MainDialog, OtherDialog };

struct FindArgs {
    DWORD pid;
    std::string caption;
    Which which;
    std::vector<HWND> found;
};

// The dialogs (#32770) of the process with the caption, topmost first. The
// main dialog is the one with the browse button; it is still hidden while it
// initialises, when a message box with the same caption may already be open.
// Other dialogs (message boxes, the About box, the file dialog) count once
// visible.
std::vector<HWND> find_dialogs(DWORD pid, const std::string& caption, Which which) {
    FindArgs args{pid, caption, which, {}};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* a = reinterpret_cast<FindArgs*>(p);
            DWORD owner_pid = 0;
            GetWindowThreadProcessId(w, &owner_pid);
            if (owner_pid != a->pid || window_class(w) != "#32770") return TRUE;
            char text[256] = {};
            GetWindowTextA(w, text, sizeof text);
            if (a->caption != text) return TRUE;
            const bool is_main = GetDlgItem(w, 1001) != nullptr;
            if (is_main != (a->which == Which::MainDialog)) return TRUE;
            if (!is_main && !IsWindowVisible(w)) return TRUE;
            a->found.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&args));
    return args.found;
}

HWND find_dialog(DWORD pid, const std::string& caption, Which which) {
    const std::vector<HWND> found = find_dialogs(pid, caption, which);
    return found.empty() ? nullptr : found.front();
}

HWND wait_for_dialog(DWORD pid, const std::string& caption, Which which = Which::OtherDialog,
                     std::chrono::milliseconds limit = 60000ms) {
    HWND found = nullptr;
    eventually([&] { return (found = find_dialog(pid, caption, which)) != nullptr; }, limit);
    return found;
}

struct MessageBoxContent {
    std::string text;
    std::vector<std::string> buttons;
    bool has_icon = false;
};

MessageBoxContent read_message_box(HWND box) {
    MessageBoxContent content;
    for (HWND c = GetWindow(box, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        const std::string cls = window_class(c);
        const LONG style = GetWindowLongA(c, GWL_STYLE);
        if (cls == "Button") {
            if (IsWindowVisible(c)) content.buttons.push_back(text_of(c));
        } else if (cls == "Static") {
            if ((style & SS_TYPEMASK) == SS_ICON) {
                if (send(c, STM_GETICON) != 0) content.has_icon = true;
            } else {
                const std::string t = text_of(c);
                if (!t.empty()) content.text = t;
            }
        }
    }
    return content;
}

// Waits for the message box that the program titles with its name, checks
// that it is a plain MB_OK box, presses OK and returns its text.
std::string acknowledge_message(DWORD pid, HWND main_dialog) {
    const HWND box = wait_for_dialog(pid, kProgramName, Which::OtherDialog, 120000ms);
    if (box == nullptr) return "<no message box>";
    const MessageBoxContent content = read_message_box(box);
    EXPECT_EQ(content.buttons, std::vector<std::string>{"OK"}) << content.text;
    EXPECT_FALSE(content.has_icon) << "MB_OK alone: no icon";
    EXPECT_EQ(GetWindow(box, GW_OWNER), main_dialog) << "owned by the main dialog";
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_TRUE(eventually([&] { return !IsWindow(box) || !IsWindowVisible(box); }));
    return content.text;
}

class Utility {
public:
    explicit Utility(const char* port = nullptr) {
        // The library reads the port override when it connects.
        if (port != nullptr) _putenv_s("KRM4420_MCU_PORT", port);
        std::string command = "\"" + utility_path() + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        started_ = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
        if (port != nullptr) _putenv_s("KRM4420_MCU_PORT", "");
        if (started_) dialog_ = wait_for_dialog(pi_.dwProcessId, kProgramName, Which::MainDialog);
    }
    ~Utility() {
        if (!started_) return;
        if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
        CloseHandle(pi_.hThread);
        CloseHandle(pi_.hProcess);
    }
    Utility(const Utility&) = delete;
    Utility& operator=(const Utility&) = delete;

    bool started() const { return started_ && dialog_ != nullptr; }
    // The dialog shows once its initialisation (and the connect) is over.
    bool initialised() const {
        return eventually([&] { return IsWindowVisible(dialog_) != FALSE; });
    }
    DWORD pid() const { return pi_.dwProcessId; }
    HWND dialog() const { return dialog_; }
    HWND item(int id) const { return GetDlgItem(dialog_, id); }
    std::string text(int id) const { return text_of(item(id)); }
    bool enabled(int id) const { return IsWindowEnabled(item(id)) != FALSE; }
    int bar(int id) const { return static_cast<int>(send(item(id), PBM_GETPOS)); }
    void click(int id) const { PostMessageA(item(id), BM_CLICK, 0, 0); }

    // Ends the dialog as the close box does; the program then ends.
    DWORD close_and_wait() {
        PostMessageA(dialog_, WM_SYSCOMMAND, SC_CLOSE, 0);
        if (WaitForSingleObject(pi_.hProcess, 30000) != WAIT_OBJECT_0) return STILL_ACTIVE;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }
    bool has_exited(std::chrono::milliseconds limit) const {
        return WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }

    // Picks a file in the program's file-open dialog.
    bool choose_file(const std::string& path) const {
        click(1001);
        const HWND open = wait_for_dialog(pid(), "Open");
        if (open == nullptr) return false;
        // The file-name box: a combo box in the Explorer-style dialog, an edit
        // control in the older one.
        if (!SetDlgItemTextA(open, cmb13, path.c_str()) && !SetDlgItemTextA(open, edt1, path.c_str())) return false;
        PostMessageA(open, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return eventually([&] { return !IsWindow(open) || !IsWindowVisible(open); });
    }

    // Opens the About box with the system command id, checks it and closes it.
    void check_about_box(WPARAM command) const {
        PostMessageA(dialog_, WM_SYSCOMMAND, command, 0);
        const HWND about = wait_for_dialog(pid(), kAboutCaption);
        ASSERT_NE(about, nullptr) << "system command " << command;
        EXPECT_EQ(GetWindow(about, GW_OWNER), dialog_);
        bool line_found = false;
        for (HWND c = GetWindow(about, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
            line_found |= text_of(c) == "KRM4420_MCU_Update_Utility, Version 1.0 x64";
        EXPECT_TRUE(line_found);
        PostMessageA(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        EXPECT_TRUE(eventually([&] { return !IsWindow(about); }));
    }

private:
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
    HWND dialog_ = nullptr;
};

std::string scratch_file(const char* name) {
    std::string dir = env("KRM_TEST_SCRATCH");
    if (dir.empty()) {
        char temp[MAX_PATH + 1] = {};
        GetTempPathA(sizeof temp, temp);
        dir = temp;
    }
    if (dir.back() != '\\') dir += '\\';
    return dir + name;
}

class UtilityDialog : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(std::getenv("DISPLAY") != nullptr) << "needs a display"; }
};

// The program started with no device on its port (COM9 is /dev/ttyS8 to
// Wine: absent on a test machine), its failed connect acknowledged.
class UtilityWithoutADevice : public UtilityDialog {
protected:
    void SetUp() override {
        UtilityDialog::SetUp();
        if (HasFatalFailure()) return;
        app = std::make_unique<Utility>("COM9");
        ASSERT_TRUE(app->started());
        EXPECT_EQ(acknowledge_message(app->pid(), app->dialog()), "Connect to device failed!!!");
        ASSERT_TRUE(app->initialised());
    }
    // The dialog's message boxes that are open now.
    std::size_t messages_open() const { return find_dialogs(app->pid(), kProgramName, Which::OtherDialog).size(); }

    std::unique_ptr<Utility> app;
};

TEST_F(UtilityWithoutADevice, OnlyTheAboutBoxAndClosingRemain) {
    EXPECT_FALSE(app->enabled(1001));
    EXPECT_FALSE(app->enabled(1010));
    EXPECT_EQ(app->text(1003), "DLL ver : 1.0");
    app->check_about_box(0x0010);
    EXPECT_EQ(app->close_and_wait(), 0u);
}

TEST_F(UtilityWithoutADevice, OnlyTheAboutItemsCommandOpensTheAboutBox) {
    // Windows keeps the low four bits of system commands: all of 0x10..0x1F are About.
    for (WPARAM command : {0x0010, 0x0010 | 0x000F, 0x0013}) app->check_about_box(command);
    for (WPARAM command : {0x0000, 0x000F, 0x0020}) {
        // An About box would keep the call waiting in its modal loop.
        EXPECT_TRUE(deliver(app->dialog(), WM_SYSCOMMAND, command)) << "system command " << command;
        EXPECT_EQ(find_dialog(app->pid(), kAboutCaption, Which::OtherDialog), nullptr) << "system command " << command;
    }
    EXPECT_EQ(app->close_and_wait(), 0u);
}

// Timer events reach the core only with the step timer's id, 1. The probe: a
// run that failed keeps its step pending until the operator has read its
// message, so a timer event taken for the step timer's makes the failed call
// again and opens a second message.
TEST_F(UtilityWithoutADevice, OnlyTheStepTimersEventsMakeAStep) {
    // The Update button is disabled, but its command still reaches the dialog
    // procedure; the run fails at its first call.
    PostMessageA(app->dialog(), WM_COMMAND, MAKEWPARAM(1010, BN_CLICKED), reinterpret_cast<LPARAM>(app->item(1010)));
    const std::string failed = "Enter update mode and erase flash is failed!!!";
    ASSERT_TRUE(eventually([&] { return messages_open() == 1; })) << "the run did not fail";
    EXPECT_EQ(read_message_box(find_dialog(app->pid(), kProgramName, Which::OtherDialog)).text, failed);

    for (WPARAM id : {0, 2, 0x1001}) {
        // A step would keep the call waiting in its message's modal loop.
        EXPECT_TRUE(deliver(app->dialog(), WM_TIMER, id)) << "timer " << id;
        EXPECT_EQ(messages_open(), 1u) << "timer " << id;
    }
    PostMessageA(app->dialog(), WM_TIMER, 1, 0);
    ASSERT_TRUE(eventually([&] { return messages_open() == 2; })) << "the step timer's event made no step";
    EXPECT_EQ(acknowledge_message(app->pid(), app->dialog()), failed);
    EXPECT_EQ(acknowledge_message(app->pid(), app->dialog()), failed);
    EXPECT_EQ(app->close_and_wait(), 0u);
}

TEST_F(UtilityDialog, AWrongFileEndsTheProgram) {
    // An image whose ID string is "KR44" followed by "2" in another place:
    // close, but not "KR442".
    const std::string path = scratch_file("WRONG.BIN");
    std::vector<char> image(0x10000 + 1024, '\x5A');
    std::memcpy(image.data() + 0xFFE0, "KR4402W1", 8);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);

    Utility app;
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.initialised());
    ASSERT_TRUE(app.enabled(1001)) << "not connected";
    ASSERT_TRUE(app.choose_file(path));
    EXPECT_EQ(acknowledge_message(app.pid(), app.dialog()), "Warning!!! This is not a correct file!!!");
    EXPECT_TRUE(app.has_exited(30000ms)) << "the program ends after the warning";
    DeleteFileA(path.c_str());
}

// Hands the dialog's screen rectangle to the test script and waits until it
// has taken the screenshot.
void request_screenshot(HWND dialog) {
    const std::string request = env("KRM_TEST_SHOT_REQUEST");
    const std::string done = env("KRM_TEST_SHOT_DONE");
    if (request.empty() || done.empty()) return;
    RECT r{};
    GetWindowRect(dialog, &r);
    const std::string temp = request + ".tmp";
    if (std::FILE* f = std::fopen(temp.c_str(), "w")) {
        std::fprintf(f, "%ld %ld %ld %ld\n", r.right - r.left, r.bottom - r.top, r.left, r.top);
        std::fclose(f);
        MoveFileA(temp.c_str(), request.c_str());
    }
    EXPECT_TRUE(eventually([&] { return GetFileAttributesA(done.c_str()) != INVALID_FILE_ATTRIBUTES; }))
        << "no screenshot taken";
}

TEST_F(UtilityDialog, WholeUpdateWithTheCheckOption) {
    const std::string image = env("KRM_TEST_IMAGE");
    ASSERT_FALSE(image.empty()) << "needs KRM_TEST_IMAGE and the simulated device on COM6";

    Utility app;
    ASSERT_TRUE(app.started());
    // After the dialog's initialisation: connected, nothing loaded.
    ASSERT_TRUE(app.initialised());
    ASSERT_TRUE(app.enabled(1001)) << "not connected";
    EXPECT_FALSE(app.enabled(1010));
    EXPECT_EQ(app.text(1003), "DLL ver : 1.0");
    EXPECT_EQ(app.text(1000), "");
    EXPECT_EQ(app.text(1002), "");
    for (int id : {1007, 1008, 1009}) EXPECT_EQ(app.text(id), "0%") << id;
    EXPECT_EQ(send(app.item(1011), BM_GETCHECK), BST_UNCHECKED);
    EXPECT_NE(send(app.dialog(), WM_QUERYDRAGICON), 0) << "the icon for dragging a minimised window";
    EXPECT_NE(send(app.dialog(), WM_GETICON, ICON_BIG), 0);
    app.check_about_box(0x0010);

    ASSERT_TRUE(app.choose_file(image));
    ASSERT_TRUE(eventually([&] { return app.enabled(1010); })) << "Update not enabled after the load";
    EXPECT_EQ(app.text(1002), "KR442W01");
    EXPECT_EQ(app.text(1000), image);

    app.click(1011);
    ASSERT_TRUE(eventually([&] { return send(app.item(1011), BM_GETCHECK) == BST_CHECKED; }));
    app.click(1010);

    // Watch the run until its final message: both buttons stay disabled,
    // each bar only grows, and the update and check bars pass through
    // values between 0 and 100 (one block per step).
    struct Bar {
        int id;
        int last = 0;
        bool seen_between = false;
    } bars[] = {{1004}, {1005}, {1006}};
    bool shot = false;
    ASSERT_TRUE(eventually([&] { return !app.enabled(1010); }, 10000ms)) << "the run did not start";
    const auto deadline = Clock::now() + 180s;
    HWND box = nullptr;
    for (;;) {
        box = find_dialog(app.pid(), kProgramName, Which::OtherDialog);
        if (box != nullptr || Clock::now() > deadline) break;
        EXPECT_FALSE(app.enabled(1001)) << "browse enabled during the run";
        EXPECT_FALSE(app.enabled(1010)) << "Update enabled during the run";
        for (Bar& b : bars) {
            const int pos = app.bar(b.id);
            if (pos < 0) continue;  // no answer
            EXPECT_GE(pos, b.last) << "bar " << b.id;
            b.last = std::max(b.last, pos);
            b.seen_between |= pos > 0 && pos < 100;
        }
        if (!shot && bars[1].last >= 30 && bars[1].last <= 70) {
            request_screenshot(app.dialog());
            shot = true;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(box, nullptr) << "no final message";
    EXPECT_TRUE(bars[1].seen_between) << "the update bar never showed a block's progress";
    EXPECT_TRUE(bars[2].seen_between) << "the check bar never showed a block's progress";
    EXPECT_FALSE(app.enabled(1001)) << "buttons stay disabled until the last message is acknowledged";

    EXPECT_EQ(acknowledge_message(app.pid(), app.dialog()), "Update finished, system will restart after 3 sec.");
    EXPECT_TRUE(eventually([&] { return app.enabled(1001) && app.enabled(1010); }));
    for (int id : {1004, 1005, 1006}) EXPECT_EQ(app.bar(id), 100) << id;
    for (int id : {1007, 1008, 1009}) EXPECT_EQ(app.text(id), "100%") << id;
    EXPECT_EQ(app.close_and_wait(), 0u);
}

}  // namespace
