// The utility's own texts. Operators and their support scripts know these
// messages word for word, so every view shows them exactly as written here.
#pragma once

#include "krm4420_version.h"

namespace krm::utility::text {

// Fallback title for message boxes, used when the application's file path is empty; otherwise
// program_name() takes the executable's base name.
inline constexpr char kProgramName[] = "KRM4420_MCU_Update_Utility";
inline constexpr char kMainCaption[] = "KRM4420_MCU_Update_Utility";
inline constexpr char kAboutCaption[] = "About KRM4420_MCU_Update_Utility";
// The text comes from the macro in krm4420_version.h, so a new version is entered there and not
// here.
inline constexpr char kAboutLine[] = KRM4420_ABOUT_LINE;
// '&' marks the menu mnemonic.
inline constexpr char kAboutMenuItem[] = "&About KRM4420_MCU_Update_Utility...";
// Passed to QApplication as the organisation name, which is one of the parts QSettings builds its
// storage location from.
inline constexpr char kSettingsKey[] = "Local AppWizard-Generated Applications";

inline constexpr char kFileNameLabel[] = "File Name :";
inline constexpr char kBrowseButton[] = "...";
inline constexpr char kVersionLabel[] = "Version :";
inline constexpr char kEraseLabel[] = "Erase Flash :";
inline constexpr char kUpdateLabel[] = "Update Progress :";
inline constexpr char kCheckLabel[] = "Check Progress :";
inline constexpr char kInitialPercent[] = "0%";
inline constexpr char kUpdateButton[] = "Update";
// The layout gives this text 153 units less the indicator; longer wording makes dialog_font() pass
// over more fonts.
inline constexpr char kCheckOption[] = "Check MCU code after successful upgrade.";
inline constexpr char kOptionGroup[] = "Option";
inline constexpr char kOkButton[] = "OK";

// QFileDialog takes the pattern from the parentheses, so they take part in the filtering and are
// not just wording.
inline constexpr char kFileFilterLabel[] = "BIN Files (*.BIN)";
inline constexpr char kFileFilterPattern[] = "*.BIN";

// Printf formats, filled with plain ints.
inline constexpr char kDllVersionFormat[] = "DLL ver : %d.%d";
// The doubled sign prints one percent sign, so 10 gives "10%". The layout is measured for at most
// "100%".
inline constexpr char kPercentFormat[] = "%d%%";

inline constexpr char kConnectFailed[] = "Connect to device failed!!!";
inline constexpr char kLoadFailed[] = "Load bin file is failed.";
inline constexpr char kNotCorrectFile[] = "Warning!!! This is not a correct file!!!";

inline constexpr char kEnterAndEraseFailed[] = "Enter update mode and erase flash is failed!!!";
inline constexpr char kStartUpdateFailed[] = "Start update error!!!";
inline constexpr char kUpdateFailed[] = "Update is failed!!!";
inline constexpr char kCheckFailed[] = "Check error!!!";
inline constexpr char kFinishFailed[] = "Update error!!!";
inline constexpr char kRebootFailed[] = "Reboot failed!!!";
inline constexpr char kUpdateFinished[] = "Update finished, system will restart after 3 sec.";

}  // namespace krm::utility::text
