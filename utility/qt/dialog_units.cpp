/*
 * Maps template coordinates to pixels and picks the font that both dialogs use. dialog_font()
 * builds each installed candidate at 8 points and measures it with texts_fit(), which converts the
 * templates with that same font's base units. A wider font therefore also gets wider controls, and
 * what decides is the proportion of its label texts to its average letter. The style's metrics
 * enter the measurement, so a QApplication has to exist first.
 */
#include "dialog_units.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QString>
#include <QStyle>
#include <optional>

namespace krm::utility::qt {

DialogBaseUnits base_units(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average over the 52 letters, rounded to a whole pixel as the
    // Windows dialog manager does it.
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // letters / 26 is twice the average, and adding 1 before halving rounds it: 312 pixels give 12
    // and then 6, while 338 give 13 and then 7.
    return {(letters / 26 + 1) / 2, metrics.height()};
}

int mul_div(int value, int numerator, int denominator) {
    // Widened before multiplying, so the product of two ints cannot overflow.
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    // Integer division truncates toward zero, so the half takes the product's sign: 7 * 6 / 4
    // gives 44 / 4 = 11, and -7 gives -11. The denominator must be positive.
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

QRect to_pixels(const DialogBaseUnits& units, int x, int y, int width, int height) {
    // Separate rounding can move a right edge by a pixel. At a character width of 6, x 45 becomes
    // 68 and width 241 becomes 362, ending at 430, while 286 units alone would give 429.
    return {mul_div(x, units.char_width, 4), mul_div(y, units.char_height, 8), mul_div(width, units.char_width, 4),
            mul_div(height, units.char_height, 8)};
}

QRect to_pixels(const DialogBaseUnits& units, const ControlTemplate& control) {
    return to_pixels(units, control.x, control.y, control.width, control.height);
}

QSize to_pixels(const DialogBaseUnits& units, int width, int height) {
    return {mul_div(width, units.char_width, 4), mul_div(height, units.char_height, 8)};
}

int text_margin(ControlKind kind) {
    const QStyle* style = QApplication::style();
    switch (kind) {
        case ControlKind::CheckBox:
            return style->pixelMetric(QStyle::PM_IndicatorWidth) + style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
        case ControlKind::PushButton:
        case ControlKind::DefaultPushButton:
            // Doubled because the margin and frame stand on both sides of the text; a check box
            // has its indicator on one side only.
            return 2 * (style->pixelMetric(QStyle::PM_ButtonMargin) + style->pixelMetric(QStyle::PM_DefaultFrameWidth));
        case ControlKind::GroupBox:
            return 2 * style->pixelMetric(QStyle::PM_LayoutLeftMargin);
        default:
            return 0;
    }
}

namespace {

bool fits(const QFontMetrics& metrics, const DialogBaseUnits& units, const DialogTemplate& dialog) {
    for (int i = 0; i < dialog.count; ++i) {
        const ControlTemplate& control = dialog.controls[i];
        // Edit boxes are skipped because their text is supplied at run time and can scroll.
        if (control.kind == ControlKind::Edit || control.kind == ControlKind::ReadOnlyEdit) continue;
        // A percent text starts at "0%" but must hold "100%".
        const QString text =
            QString::fromLatin1(control.kind == ControlKind::RightText ? kWidestPercent : control.text);
        // An exact fit passes: at a character width of 6, a 42-unit label has 63 pixels, so a
        // 63-pixel text fits and a 64-pixel one does not.
        if (metrics.horizontalAdvance(text) + text_margin(control.kind) > to_pixels(units, control).width()) {
            return false;
        }
    }
    return true;
}

QFont font_of(const QString& family) {
    QFont font(family);
    font.setPointSize(8);
    // Guides Qt's substitution when the family itself cannot be found.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

}  // namespace

bool texts_fit(const QFont& font) {
    const QFontMetrics metrics(font);
    const DialogBaseUnits units = base_units(font);
    return fits(metrics, units, kMainDialog) && fits(metrics, units, kAboutDialog);
}

QStringList dialog_font_families() {
    // The Windows shell font first, then the fonts that Linux systems
    // commonly have.
    return {QStringLiteral("MS Shell Dlg"),    QStringLiteral("Microsoft Sans Serif"),
            QStringLiteral("Tahoma"),          QStringLiteral("DejaVu Sans"),
            QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
            QStringLiteral("Nimbus Sans"),     QStringLiteral("Noto Sans"),
            QStringLiteral("Cantarell")};
}

QFont dialog_font() {
    // Not every font's letters are in the proportions the layout was drawn
    // for: one whose labels would be clipped is passed over.
    std::optional<QFont> first_available;
    for (const QString& family : dialog_font_families()) {
        // Qt would silently substitute another font for a missing family, and the measurement
        // would then judge the substitute.
        if (!QFontDatabase::hasFamily(family)) continue;
        const QFont font = font_of(family);
        if (!first_available) first_available = font;
        if (texts_fit(font)) return font;
    }
    // When no candidate fits, the first installed one is used even though some text may be
    // clipped. When none is installed, Qt's default family is taken without measuring.
    return first_available ? *first_available : font_of(QFont().defaultFamily());
}

}  // namespace krm::utility::qt
