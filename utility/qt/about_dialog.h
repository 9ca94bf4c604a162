// The About box: the icon, the program's name and version, and OK.
#pragma once

#include <QDialog>

namespace krm::utility::qt {

class CAboutDlg final : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace krm::utility::qt
