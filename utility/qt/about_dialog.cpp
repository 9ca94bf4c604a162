/*
 * Builds the About box from the kAboutDialog template, turning each entry into a child widget that
 * the dialog owns. The dialog font has to be set before the base units are taken, because every
 * rectangle and the final fixed size are computed from it. Clicking OK accepts the dialog, which
 * ends a modal run.
 */
#include "about_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "app_icon.h"
#include "dialog_layout.h"
#include "dialog_units.h"
#include "utility_texts.h"

namespace krm::utility::qt {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutBox"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromLatin1(text::kAboutCaption));
    setFont(dialog_font());
    const DialogBaseUnits units = base_units(font());

    for (int i = 0; i < kAboutDialog.count; ++i) {
        const ControlTemplate& control = kAboutDialog.controls[i];
        const QRect rect = to_pixels(units, control);
        QWidget* widget = nullptr;
        switch (control.kind) {
            case ControlKind::Icon: {
                // With base units of 6 by 13 pixels, the 21 by 20 unit box becomes 32 by 33
                // pixels, so the icon is drawn at 32.
                auto* icon = new QLabel(this);
                // A square icon, as large as the box allows.
                const int side = std::min(rect.width(), rect.height());
                icon->setPixmap(app_icon().pixmap(QSize(side, side)));
                icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                widget = icon;
                break;
            }
            case ControlKind::DefaultPushButton: {
                auto* ok = new QPushButton(QString::fromLatin1(control.text), this);
                // As the default button it also answers Enter when the focus is elsewhere in the
                // box.
                ok->setDefault(true);
                connect(ok, &QPushButton::clicked, this, &QDialog::accept);
                widget = ok;
                break;
            }
            // Any other kind becomes a plain label, so a new interactive kind needs a case of its
            // own.
            default: {
                auto* line = new QLabel(QString::fromLatin1(control.text), this);
                line->setTextFormat(Qt::PlainText);
                line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                widget = line;
                break;
            }
        }
        widget->setObjectName(QString::fromLatin1(control.name));
        if (control.id != 0) widget->setProperty("controlId", control.id);
        widget->setGeometry(rect);
    }
    setFixedSize(to_pixels(units, kAboutDialog.width, kAboutDialog.height));
}

}  // namespace krm::utility::qt
