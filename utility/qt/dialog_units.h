// Dialog units: the layout of both dialogs is given in them, so it follows
// the dialog font. One horizontal unit is a quarter of the font's average
// character width, one vertical unit an eighth of its character height, and
// each coordinate and extent is converted on its own with rounding, the way
// the Windows dialog manager maps a template.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QStringList>

#include "dialog_layout.h"

namespace krm::utility::qt {

struct DialogBaseUnits {
    int char_width;   // average width of the Latin letters, in pixels
    int char_height;  // line height of the font, in pixels
};

DialogBaseUnits base_units(const QFont& font);

// round(value * numerator / denominator), halves away from zero.
int mul_div(int value, int numerator, int denominator);

QRect to_pixels(const DialogBaseUnits& units, const ControlTemplate& control);
QRect to_pixels(const DialogBaseUnits& units, int x, int y, int width, int height);
QSize to_pixels(const DialogBaseUnits& units, int width, int height);

// Pixels that a control of this kind needs beside its text (a check box's
// indicator, a button's frame), in the running style.
int text_margin(ControlKind kind);
// True when every fixed text of both templates fits its control in this font.
bool texts_fit(const QFont& font);

// The families tried for "MS Shell Dlg", in order.
QStringList dialog_font_families();
// "MS Shell Dlg" at 8 points, or the first of its stand-ins on this system
// in whose metrics every text of the templates fits.
QFont dialog_font();

}  // namespace krm::utility::qt
