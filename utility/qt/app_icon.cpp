/*
 * Assembles the icon from one built-in PNG per listed size, so Qt can pick a close match.
 */
#include "app_icon.h"

#include <QString>

namespace krm::utility::qt {

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256}) {
        icon.addFile(QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(kIconName)).arg(size), QSize(size, size));
    }
    return icon;
}

}  // namespace krm::utility::qt
