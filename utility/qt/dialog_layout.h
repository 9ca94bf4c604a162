// The two dialog templates: every control with its initial text, position and
// size in dialog units, in template order (which is also the tab order).
#pragma once

#include "utility_texts.h"

namespace krm::utility::qt {

// Selects the widget to build and the margin that text_margin() adds. The main dialog's
// make_control() returns null for DefaultPushButton and Icon, so those two belong in the About
// template only.
enum class ControlKind {
    LeftText,
    RightText,
    Edit,
    ReadOnlyEdit,
    PushButton,
    DefaultPushButton,
    Bar,
    CheckBox,
    GroupBox,
    Icon,
};

struct ControlTemplate {
    // A non-zero id is stored as the widget's "controlId" property; the dialogs look their widgets
    // up by name instead.
    int id;  // 0: a static control without an id of its own
    ControlKind kind;
    const char* text;
    int x, y, width, height;
    // create_controls() finds the main dialog's widgets by these strings, so a rename has to be
    // made in both places.
    const char* name;  // the widget's object name
};

// Refers to a static control array without owning it; the size becomes the window's fixed size.
struct DialogTemplate {
    int width, height;  // client area
    const ControlTemplate* controls;
    int count;
};

// Entries are created in this order, so moving a focusable one changes the Tab sequence. Extents
// are in units: the file name box ends at 45 + 241 = 286, five units before the browse button at
// 291.
inline constexpr ControlTemplate kMainControls[] = {
    {0, ControlKind::LeftText, text::kFileNameLabel, 7, 9, 36, 8, "fileNameLabel"},
    {1000, ControlKind::Edit, "", 45, 7, 241, 14, "fileNameBox"},
    {1001, ControlKind::PushButton, text::kBrowseButton, 291, 7, 25, 14, "browseButton"},
    {0, ControlKind::LeftText, text::kVersionLabel, 7, 27, 29, 8, "versionLabel"},
    {1002, ControlKind::ReadOnlyEdit, "", 45, 25, 86, 14, "idBox"},
    {1003, ControlKind::ReadOnlyEdit, "", 257, 25, 59, 14, "dllVersionBox"},
    {0, ControlKind::LeftText, text::kEraseLabel, 7, 46, 42, 8, "eraseLabel"},
    {0, ControlKind::LeftText, text::kUpdateLabel, 7, 59, 59, 8, "updateLabel"},
    {0, ControlKind::LeftText, text::kCheckLabel, 7, 73, 55, 8, "checkLabel"},
    {1004, ControlKind::Bar, "", 69, 48, 175, 6, "eraseBar"},
    {1005, ControlKind::Bar, "", 69, 61, 175, 6, "updateBar"},
    {1006, ControlKind::Bar, "", 69, 74, 175, 6, "checkBar"},
    {1007, ControlKind::RightText, text::kInitialPercent, 248, 46, 19, 8, "erasePercent"},
    {1008, ControlKind::RightText, text::kInitialPercent, 248, 59, 19, 8, "updatePercent"},
    {1009, ControlKind::RightText, text::kInitialPercent, 248, 73, 19, 8, "checkPercent"},
    {1010, ControlKind::PushButton, text::kUpdateButton, 272, 45, 46, 38, "updateButton"},
    {1011, ControlKind::CheckBox, text::kCheckOption, 15, 101, 153, 10, "checkOption"},
    {0, ControlKind::GroupBox, text::kOptionGroup, 7, 88, 310, 28, "optionGroup"},
};

// OK ends at 151 + 50 = 201, inside the width of 208 given below.
inline constexpr ControlTemplate kAboutControls[] = {
    {0, ControlKind::Icon, "", 14, 14, 21, 20, "aboutIcon"},
    {0, ControlKind::LeftText, text::kAboutLine, 42, 14, 155, 8, "aboutLine"},
    {1, ControlKind::DefaultPushButton, text::kOkButton, 151, 41, 50, 14, "aboutOk"},
};

// The count is derived from the array, so adding a control needs no second edit.
inline constexpr DialogTemplate kMainDialog = {325, 124, kMainControls, sizeof kMainControls / sizeof *kMainControls};
inline constexpr DialogTemplate kAboutDialog = {208, 62, kAboutControls,
                                                sizeof kAboutControls / sizeof *kAboutControls};

// The widest text that a percent text shows.
inline constexpr char kWidestPercent[] = "100%";

}  // namespace krm::utility::qt
