// The application icon, rendered at the sizes a desktop asks for from one
// drawing and built into the program.
#pragma once

#include <QIcon>

namespace krm::utility::qt {

inline constexpr char kIconName[] = "krm4420-mcu-update-utility";

QIcon app_icon();

}  // namespace krm::utility::qt
