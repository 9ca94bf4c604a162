// The Qt dialog offscreen, over the fake library: its controls and layout,
// keys, the About entry, the modal windows it builds, and that the step timer
// hands control back to the event loop between steps.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

#include "../core/fakes.h"
#include "about_dialog.h"
#include "dialog_prompts.h"
#include "dialog_units.h"
#include "file_dialog_operator.h"
#include "main_dialog.h"
#include "scripted_prompts.h"
#include "utility_texts.h"

namespace krm::utility::testing {
namespace {

using qt::CAboutDlg;
using qt::CKRM4420_MCU_Update_UtilityDlg;

// Lets a failing case be reported by its name. The requires clause limits the overload to types
// that have one, such as the case structs below, and leaves the printing of other types alone.
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class QtDialogTest : public ::testing::Test {
protected:
    // The constructor already connects and fills the version box, so changes a test makes to the
    // fake library take effect only for later calls, such as loading or updating.
    void SetUp() override { dialog = std::make_unique<CKRM4420_MCU_Update_UtilityDlg>(library, prompts); }
    void TearDown() override {
        // The hooks refer to the test body's locals, which are gone by now;
        // the dialog's destruction still calls the library.
        library.after_call = nullptr;
        prompts.on_message = nullptr;
        dialog.reset();
    }

    // Key presses and focus checks depend on the window being active, so tests that use them call
    // this first. On a timeout the ASSERT returns from this helper only.
    void show_active() {
        dialog->show();
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    }
    // A function that returns a value cannot use ASSERT, so a missing control is reported with its
    // name and null is still handed back to the caller.
    template <typename W>
    W* control(const char* name) {
        auto* widget = dialog->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Taken from the dialog's own font each time, so the expected pixel positions follow whatever
    // font the test machine supplies.
    qt::DialogBaseUnits units() const { return qt::base_units(dialog->font()); }
    // The path need not exist, since the fake library never opens it and reports an ID that the
    // dialog accepts. The Update button becoming enabled is the proof that the image was taken.
    void load_good_image() {
        prompts.files.push_back(QStringLiteral("/images/fw.BIN"));
        QTest::mouseClick(control<QPushButton>("browseButton"), Qt::LeftButton);
        ASSERT_TRUE(control<QPushButton>("updateButton")->isEnabled());
    }

    // Declared ahead of the dialog because it is built over both of them and calls the library
    // while being destroyed.
    FakeLibrary library;
    ScriptedPrompts prompts;
    std::unique_ptr<CKRM4420_MCU_Update_UtilityDlg> dialog;
};

// --- controls and layout ------------------------------------------------------

struct ControlCase {
    const char* name;
    const char* class_name;
    // Compared with the dialog's controlId property; 0 stands for a control without a number of
    // its own, as with the fixed labels.
    int id;
    // Null means that no text is compared, as for the bars; an empty string demands an empty
    // control.
    const char* text;
    // In dialog units, not pixels; the test converts them with the base units of the dialog's
    // font.
    int x, y, width, height;
};

// The template, written out again here so that a slip in the dialog's own
// table shows up.
const ControlCase kControls[] = {
    {"fileNameLabel", "QLabel", 0, "File Name :", 7, 9, 36, 8},
    {"fileNameBox", "QLineEdit", 1000, "", 45, 7, 241, 14},
    {"browseButton", "QPushButton", 1001, "...", 291, 7, 25, 14},
    {"versionLabel", "QLabel", 0, "Version :", 7, 27, 29, 8},
    {"idBox", "QLineEdit", 1002, "", 45, 25, 86, 14},
    {"dllVersionBox", "QLineEdit", 1003, "DLL ver : 1.0", 257, 25, 59, 14},
    {"eraseLabel", "QLabel", 0, "Erase Flash :", 7, 46, 42, 8},
    {"updateLabel", "QLabel", 0, "Update Progress :", 7, 59, 59, 8},
    {"checkLabel", "QLabel", 0, "Check Progress :", 7, 73, 55, 8},
    {"eraseBar", "QProgressBar", 1004, nullptr, 69, 48, 175, 6},
    {"updateBar", "QProgressBar", 1005, nullptr, 69, 61, 175, 6},
    {"checkBar", "QProgressBar", 1006, nullptr, 69, 74, 175, 6},
    {"erasePercent", "QLabel", 1007, "0%", 248, 46, 19, 8},
    {"updatePercent", "QLabel", 1008, "0%", 248, 59, 19, 8},
    {"checkPercent", "QLabel", 1009, "0%", 248, 73, 19, 8},
    {"updateButton", "QPushButton", 1010, "Update", 272, 45, 46, 38},
    {"checkOption", "QCheckBox", 1011, "Check MCU code after successful upgrade.", 15, 101, 153, 10},
    {"optionGroup", "QGroupBox", 0, "Option", 7, 88, 310, 28},
};

// Push buttons and check boxes both answer through QAbstractButton. A widget of another kind, such
// as a progress bar, gives an empty string.
QString text_of(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* group = qobject_cast<QGroupBox*>(widget)) return group->title();
    return {};
}

class QtDialogControl : public QtDialogTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(QtDialogControl, HasItsClassIdTextAndPlace) {
    const ControlCase& c = GetParam();
    auto* widget = control<QWidget>(c.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->inherits(c.class_name)) << widget->metaObject()->className();
    // A property that was never set also reads as 0, so rows with id 0 hold for controls that
    // carry no number at all.
    EXPECT_EQ(widget->property("controlId").toInt(), c.id);
    if (c.text) {
        EXPECT_EQ(text_of(widget), QString::fromLatin1(c.text));
    }
    // With base units of 6 by 13, for example, the File Name label's 7, 9, 36, 8 becomes 11, 15,
    // 54, 13 in pixels.
    EXPECT_EQ(widget->geometry(), qt::to_pixels(units(), c.x, c.y, c.width, c.height));
    // Every control is a direct child of the dialog, so its geometry is in the dialog's own
    // coordinates. This includes the check box, which lies over the group box without being inside
    // it.
    EXPECT_EQ(widget->parentWidget(), dialog.get());
}

INSTANTIATE_TEST_SUITE_P(Template, QtDialogControl, ::testing::ValuesIn(kControls),
                         [](const auto& info) { return std::string(info.param.name); });

// Comparing the sets in both directions catches a control that is missing as well as one that was
// added without a row in the table. Only direct children are looked at, because Qt's widgets may
// create helper widgets of their own inside themselves.
TEST_F(QtDialogTest, EveryWidgetIsATemplateControl) {
    std::set<QString> expected;
    for (const auto& c : kControls) expected.insert(QString::fromLatin1(c.name));
    std::set<QString> actual;
    for (QWidget* w : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) actual.insert(w->objectName());
    EXPECT_EQ(actual, expected);
}

TEST(DialogUnits, MapLikeTheWindowsDialogManager) {
    // Horizontal units are quarters of the character width and vertical ones eighths of its
    // height. So 7 across is 7 * 6 / 4 = 10.5, rounded to 11, and 9 down is 9 * 13 / 8 = 14.625,
    // rounded to 15.
    const qt::DialogBaseUnits units{6, 13};
    EXPECT_EQ(qt::to_pixels(units, 325, 124), QSize(488, 202));  // 487.5 and 201.5 round up
    EXPECT_EQ(qt::to_pixels(units, 7, 9, 36, 8), QRect(11, 15, 54, 13));
    EXPECT_EQ(qt::to_pixels(units, 69, 48, 175, 6), QRect(104, 78, 263, 10));
    // Halves round away from zero on both sides: -18 / 4 is -4.5 and becomes -5, not -4.
    EXPECT_EQ(qt::mul_div(-3, 6, 4), -5);
    EXPECT_EQ(qt::mul_div(1, 1, 3), 0);
    EXPECT_EQ(qt::mul_div(2, 1, 3), 1);
}

TEST_F(QtDialogTest, BaseUnitsComeFromTheDialogFont) {
    const QFontMetrics metrics(dialog->font());
    const qt::DialogBaseUnits u = units();
    EXPECT_EQ(u.char_height, metrics.height());
    const double average =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0;
    // The width is a whole number while the average is not. The tolerance allows half a pixel for
    // that rounding and 1/52 for a total that is one pixel off over the 52 letters.
    EXPECT_NEAR(u.char_width, average, 0.5 + 1.0 / 52);
    EXPECT_EQ(dialog->font().pointSize(), 8);
}

TEST_F(QtDialogTest, FixedSizeWindowWithCaptionAndMinimiseBoxOnly) {
    const QSize client = qt::to_pixels(units(), 325, 124);
    // size() leaves out the window frame, so this is the client area. Equal minimum and maximum
    // sizes are what keep the operator from resizing it.
    EXPECT_EQ(dialog->size(), client);
    EXPECT_EQ(dialog->minimumSize(), client);
    EXPECT_EQ(dialog->maximumSize(), client);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("KRM4420_MCU_Update_Utility"));
    const Qt::WindowFlags flags = dialog->windowFlags();
    // The mask isolates the window type from the hint bits. Qt::Dialog contains the Qt::Window
    // bit, so testing that bit alone would also accept an ordinary dialog window.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Window) << "a window of its own, with a taskbar button";
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
}

TEST_F(QtDialogTest, OpensCentredOnTheScreen) {
    show_active();
    const QRect screen = dialog->screen()->availableGeometry();
    // The frame is used, caption included, and not just the client area. One pixel of difference
    // is allowed because the centre of a rectangle with an even side falls between two pixels.
    const QPoint centre = dialog->frameGeometry().center();
    EXPECT_LE(std::abs(centre.x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(centre.y() - screen.center().y()), 1);
}

TEST_F(QtDialogTest, TabOrderFollowsTheTemplate) {
    const char* order[] = {"fileNameBox", "browseButton", "idBox", "dllVersionBox", "updateButton", "checkOption"};
    // Walk the focus chain, keeping what the Tab key can reach.
    std::vector<QString> chain;
    QWidget* widget = control<QWidget>("fileNameBox");
    // The focus chain is a ring, so the walk ends when it comes back to the box it started from.
    // The filter drops the dialog itself, inner helper widgets and labels. It looks at the focus
    // policy and not at the enabled state, which is why the Update button is in the list although
    // no image is loaded.
    do {
        if (widget->parentWidget() == dialog.get() && (widget->focusPolicy() & Qt::TabFocus)) {
            chain.push_back(widget->objectName());
        }
        widget = widget->nextInFocusChain();
    } while (widget != control<QWidget>("fileNameBox"));
    EXPECT_EQ(chain, (std::vector<QString>(std::begin(order), std::end(order))));
}

TEST_F(QtDialogTest, FirstFocusGoesToTheFileNameBox) {
    show_active();
    // Qt reports a focus widget only while one of the application's windows is active, hence the
    // wait in show_active().
    EXPECT_EQ(QApplication::focusWidget(), control<QWidget>("fileNameBox"));
}

TEST_F(QtDialogTest, BarsRunFromZeroToHundredWithoutText) {
    for (const char* name : {"eraseBar", "updateBar", "checkBar"}) {
        auto* bar = control<QProgressBar>(name);
        EXPECT_EQ(bar->minimum(), 0) << name;
        EXPECT_EQ(bar->maximum(), 100) << name;
        EXPECT_FALSE(bar->isTextVisible()) << name;
    }
}

// Push buttons inside a QDialog are auto-default unless told otherwise. Enter in an edit box would
// then click one of them instead of ending the dialog, which is what the Enter cases further down
// rely on.
TEST_F(QtDialogTest, NoButtonIsADefaultButton) {
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        EXPECT_FALSE(button->isDefault()) << button->objectName().toStdString();
        EXPECT_FALSE(button->autoDefault()) << button->objectName().toStdString();
    }
}

TEST_F(QtDialogTest, EditBoxesAsTheTemplateSays) {
    EXPECT_FALSE(control<QLineEdit>("fileNameBox")->isReadOnly());
    EXPECT_TRUE(control<QLineEdit>("idBox")->isReadOnly());
    EXPECT_TRUE(control<QLineEdit>("dllVersionBox")->isReadOnly());
    for (const char* name : {"fileNameBox", "idBox", "dllVersionBox"})
        EXPECT_TRUE(control<QLineEdit>(name)->hasFrame());
}

// Looks at the dialog straight after construction. Browsing is possible because the connection
// succeeded, while Update has to wait until an image has been loaded.
TEST_F(QtDialogTest, InitialStateAfterAGoodConnect) {
    EXPECT_EQ(library.count("MCU_Update_Connect"), 1);
    EXPECT_EQ(control<QLineEdit>("dllVersionBox")->text(), QStringLiteral("DLL ver : 1.0"));
    EXPECT_TRUE(control<QPushButton>("browseButton")->isEnabled());
    EXPECT_FALSE(control<QPushButton>("updateButton")->isEnabled());
    EXPECT_FALSE(control<QCheckBox>("checkOption")->isChecked());
    EXPECT_TRUE(control<QLineEdit>("fileNameBox")->text().isEmpty());
    EXPECT_TRUE(control<QLineEdit>("idBox")->text().isEmpty());
    EXPECT_TRUE(prompts.messages.empty());
}

// Nothing clipped: every fixed text fits its control in the dialog's font,
// the percent texts hold "100%", and the labels sit beside their bars.
TEST_F(QtDialogTest, TextsFitTheirControls) {
    ASSERT_TRUE(qt::texts_fit(dialog->font()));
    const QFontMetrics metrics(dialog->font());
    for (auto* label : dialog->findChildren<QLabel*>()) {
        // The right-aligned labels are the percent texts. They show 0% now, so they are measured
        // with the widest text they display in a normal run.
        const QString text = label->alignment() & Qt::AlignRight ? QStringLiteral("100%") : label->text();
        EXPECT_LE(metrics.horizontalAdvance(text), label->width()) << label->objectName().toStdString();
        EXPECT_LE(metrics.height(), label->height()) << label->objectName().toStdString();
    }
    auto* option = control<QCheckBox>("checkOption");
    // The size hint covers the box and its spacing as well as the text, so measuring the text
    // alone would not be enough here.
    EXPECT_LE(option->sizeHint().width(), option->width());
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        EXPECT_LE(metrics.horizontalAdvance(button->text()), button->width());
    }
}

TEST_F(QtDialogTest, LabelsAndPercentTextsLineUpWithTheirBars) {
    const char* rows[][3] = {{"eraseLabel", "eraseBar", "erasePercent"},
                             {"updateLabel", "updateBar", "updatePercent"},
                             {"checkLabel", "checkBar", "checkPercent"}};
    for (const auto& row : rows) {
        const QRect label = control<QWidget>(row[0])->geometry();
        const QRect bar = control<QWidget>(row[1])->geometry();
        auto* percent = control<QLabel>(row[2]);
        // The bar's height lies within the label's line.
        EXPECT_GE(bar.top(), label.top()) << row[1];
        // Position and height are rounded to pixels separately, so two pixels of slack are allowed
        // at the bottom. At 6 by 13 base units the erase label covers rows 75 to 87 and its bar
        // rows 78 to 87.
        EXPECT_LE(bar.bottom(), label.bottom() + 2) << row[1];
        EXPECT_LT(label.right(), bar.left()) << row[0];
        EXPECT_LT(bar.right(), percent->geometry().left()) << row[2];
        EXPECT_EQ(percent->geometry().top(), label.top()) << row[2];
        EXPECT_TRUE(percent->alignment() & Qt::AlignRight) << row[2];
    }
}

TEST_F(QtDialogTest, TheCheckOptionTakesClicksThroughItsFrame) {
    auto* option = control<QCheckBox>("checkOption");
    // The group box and the check box are siblings that overlap, so the one higher in the stacking
    // order receives the mouse. childAt() returns that one; if the frame were on top, the click
    // would never reach the option.
    EXPECT_EQ(dialog->childAt(option->geometry().center()), option);
    QTest::mouseClick(option, Qt::LeftButton);
    EXPECT_TRUE(option->isChecked());
}

TEST_F(QtDialogTest, WindowIconHasEverySize) {
    const QList<QSize> sizes = dialog->windowIcon().availableSizes();
    // Only the presence of these sizes is required; further ones in the icon do no harm.
    for (int side : {16, 24, 32, 48, 256}) EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
    EXPECT_FALSE(dialog->windowIcon().pixmap(QSize(32, 32)).isNull());
}

// --- the About entry --------------------------------------------------------

TEST_F(QtDialogTest, AboutIsInTheContextMenuAndOnF1) {
    // With this policy Qt builds the context menu from the widget's own action list, so the action
    // must be in dialog->actions() and not merely be a child of the dialog.
    EXPECT_EQ(dialog->contextMenuPolicy(), Qt::ActionsContextMenu);
    auto* about = dialog->findChild<QAction*>(QStringLiteral("aboutAction"));
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), QStringLiteral("&About KRM4420_MCU_Update_Utility..."));
    EXPECT_TRUE(dialog->actions().contains(about));
    // Triggering the action directly works without showing the window. The F1 shortcut further
    // down is delivered only to an active one, so the dialog is shown between the two.
    about->trigger();
    EXPECT_EQ(prompts.about_runs, 1);

    show_active();
    QTest::keyClick(dialog.get(), Qt::Key_F1);
    EXPECT_EQ(prompts.about_runs, 2);
}

TEST(AboutBox, ShowsIconLineAndDefaultOk) {
    CAboutDlg about;
    const qt::DialogBaseUnits units = qt::base_units(about.font());
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About KRM4420_MCU_Update_Utility"));
    EXPECT_EQ(about.size(), qt::to_pixels(units, 208, 62));
    // Equal limits make the box impossible to resize, like the main window.
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    auto* line = about.findChild<QLabel*>(QStringLiteral("aboutLine"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), QStringLiteral("KRM4420_MCU_Update_Utility, Version 1.0 x64"));
    EXPECT_EQ(line->geometry(), qt::to_pixels(units, 42, 14, 155, 8));
    EXPECT_LE(QFontMetrics(about.font()).horizontalAdvance(line->text()), line->width());
    auto* icon = about.findChild<QLabel*>(QStringLiteral("aboutIcon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->geometry(), qt::to_pixels(units, 14, 14, 21, 20));
    EXPECT_FALSE(icon->pixmap().isNull());
    auto* ok = about.findChild<QPushButton*>(QStringLiteral("aboutOk"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    // Unlike the main dialog, this box does have a default button, so Enter confirms it.
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(ok->property("controlId").toInt(), 1);
    EXPECT_EQ(ok->geometry(), qt::to_pixels(units, 151, 41, 50, 14));

    about.show();
    QSignalSpy accepted(&about, &QDialog::accepted);
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(accepted.count(), 1);
}

// --- keys and the ways the dialog ends ---------------------------------------

struct EndCase {
    const char* name;
    const char* focus;  // the control with the focus, or null
    int key;            // 0: the window's close box
    // The code that the finished signal has to carry.
    int result;
};

// Escape and the close box reject. Enter accepts from the edit boxes and from the check box, since
// neither kind of control uses the key itself and there is no default button to take it. Both
// Enter keys are covered because Qt gives them different key codes.
const EndCase kEnds[] = {
    {"Escape", nullptr, Qt::Key_Escape, QDialog::Rejected},
    {"CloseBox", nullptr, 0, QDialog::Rejected},
    {"EnterInFileNameBox", "fileNameBox", Qt::Key_Return, QDialog::Accepted},
    {"EnterOnCheckOption", "checkOption", Qt::Key_Return, QDialog::Accepted},
    {"KeypadEnterInIdBox", "idBox", Qt::Key_Enter, QDialog::Accepted},
};

class QtDialogEnd : public QtDialogTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(QtDialogEnd, EndsTheDialogAndDisconnects) {
    const EndCase& c = GetParam();
    show_active();
    // Without a named control, the key goes to the dialog itself.
    QWidget* target = dialog.get();
    if (c.focus) {
        target = control<QWidget>(c.focus);
        target->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), target);
    }
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    if (c.key == 0) {
        dialog->close();
    } else {
        // The keypad's Enter arrives from a real keyboard with the keypad modifier set, so the
        // test sends it in the same way.
        QTest::keyClick(target, Qt::Key(c.key), c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    }
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), c.result);
    EXPECT_FALSE(dialog->isVisible());
    // The disconnect belongs to ending the dialog and has already happened while the object still
    // exists.
    EXPECT_EQ(library.count("MCU_Update_Disconnect"), 1);
    EXPECT_FALSE(control<QPushButton>("browseButton")->isEnabled());
    // Destroying the dialog disconnects too when that has not been done yet; the unchanged count
    // shows that it is not repeated. TearDown resets the pointer again, which does nothing on an
    // empty one.
    dialog.reset();
    EXPECT_EQ(library.count("MCU_Update_Disconnect"), 1) << "disconnected once";
}

INSTANTIATE_TEST_SUITE_P(Ways, QtDialogEnd, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QtDialogTest, EnterOnAFocusedButtonClicksIt) {
    show_active();
    auto* browse = control<QPushButton>("browseButton");
    browse->setFocus();
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    QTest::keyClick(browse, Qt::Key_Return);
    // No file was queued, so the chooser opens once and comes back without a choice. The key is
    // used up by the button and does not go on to end the dialog.
    EXPECT_EQ(prompts.file_dialogs, 1);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(QtDialogTest, WrongImageIdEndsTheDialog) {
    show_active();
    // Set before the click, because the fake returns this ID from the load that the click starts.
    library.load_id = "XX000000";
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    prompts.files.push_back(QStringLiteral("/images/other.BIN"));
    QTest::mouseClick(control<QPushButton>("browseButton"), Qt::LeftButton);
    EXPECT_EQ(prompts.messages, std::vector<QString>{QStringLiteral("Warning!!! This is not a correct file!!!")});
    ASSERT_EQ(finished.count(), 1);
    // A refused image ends the dialog in the same way as Escape does, and the library is
    // disconnected at once, not when the object is destroyed.
    EXPECT_EQ(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
    EXPECT_EQ(library.count("MCU_Update_Disconnect"), 1);
}

TEST_F(QtDialogTest, FileNameAndIdShowTheLoadedImage) {
    load_good_image();
    EXPECT_EQ(library.last_load_path, "/images/fw.BIN");
    EXPECT_EQ(control<QLineEdit>("fileNameBox")->text(), QStringLiteral("/images/fw.BIN"));
    // The ID that the fake library reports by default, copied from the load's result into the
    // read-only box.
    EXPECT_EQ(control<QLineEdit>("idBox")->text(), QStringLiteral("KR442A01"));
}

TEST_F(QtDialogTest, APathOutsideAsciiReachesTheLibraryAsLocal8Bit) {
    const QString path = QStringLiteral("/images/Gr\u00fc\u00dfe/fw.BIN");
    prompts.files.push_back(path);
    QTest::mouseClick(control<QPushButton>("browseButton"), Qt::LeftButton);
    // The expected bytes come from the same Qt conversion for file names, so the test holds
    // whatever the locale's encoding is. The box keeps the original text, so nothing is lost on
    // display.
    EXPECT_EQ(library.last_load_path, QFile::encodeName(path).toStdString());
    EXPECT_EQ(control<QLineEdit>("fileNameBox")->text(), path);
}

// --- the step timer -----------------------------------------------------------

TEST_F(QtDialogTest, EventLoopRunsBetweenEverySteps) {
    show_active();
    load_good_image();
    library.blocks = 40;
    control<QCheckBox>("checkOption")->setChecked(true);
    // Each library call posts a marker; the next call finds it handled only
    // if the event loop had its turn in between.
    int calls = 0;
    // Counts the calls that began before the marker of the call before them had been handled,
    // meaning that both ran in the same turn of the loop.
    int starved = 0;
    bool marker_pending = false;
    // The two progress queries are skipped because they belong to the same step as the write or
    // check before them and would always look starved.
    library.after_call = [&](std::string_view call) {
        if (call == "MCU_Update_IsUpdateFinish" || call == "MCU_Update_IsCheckFinish") return;
        ++calls;
        // Must come before the flag is set again, because the question is whether the previous
        // call's marker is still waiting.
        if (marker_pending) ++starved;
        marker_pending = true;
        // A zero timer runs when control returns to the event loop. Tying it to the dialog drops a
        // marker that is still waiting when the dialog is destroyed.
        QTimer::singleShot(0, dialog.get(), [&] { marker_pending = false; });
    };
    // Connecting and loading have already been recorded, so the click is judged by the growth of
    // the list. It only starts the timer; the first library call comes from the event loop.
    const std::size_t calls_before_click = library.calls.size();
    QTest::mouseClick(control<QPushButton>("updateButton"), Qt::LeftButton);
    EXPECT_EQ(library.calls.size(), calls_before_click) << "the click makes no call";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.messages.empty(); }, 10000));
    EXPECT_EQ(prompts.messages.back(), QString::fromLatin1(text::kUpdateFinished));
    // Enter and erase, start, 40 writes, the start of the check, 40 checks, then Finish and
    // Reboot: 85 calls. A change to the sequence of steps has to be carried over into this sum.
    EXPECT_EQ(calls, 1 + 1 + 40 + 1 + 40 + 2);
    EXPECT_EQ(starved, 1) << "only Finish and Reboot share a step";
    EXPECT_EQ(control<QLabel>("checkPercent")->text(), QStringLiteral("100%"));
    EXPECT_EQ(control<QProgressBar>("checkBar")->value(), 100);
    EXPECT_TRUE(control<QPushButton>("updateButton")->isEnabled());
}

TEST_F(QtDialogTest, ClosingMidRunStopsBetweenStepsWithoutAMessage) {
    show_active();
    load_good_image();
    // Far more blocks than can be written before the close below, so the run is certain to be in
    // its middle.
    library.blocks = 100000;
    QTest::mouseClick(control<QPushButton>("updateButton"), Qt::LeftButton);
    // Waits for a few writes, so that the close falls between two steps of a run that is really
    // moving.
    ASSERT_TRUE(QTest::qWaitFor([&] { return library.count("MCU_Update_DoUpdate") >= 3; }, 10000));
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    dialog->close();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(library.calls.back(), "MCU_Update_Disconnect");
    // Remembers the number of calls after the disconnect; a step timer that was still alive would
    // make it grow during the turns of the loop below.
    const std::size_t calls = library.calls.size();
    // Whatever was already queued runs now; no step may be among it.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(library.calls.size(), calls);
    EXPECT_TRUE(prompts.messages.empty());
}

TEST_F(QtDialogTest, ButtonsStayDisabledWhileTheFinalMessageIsOpen) {
    load_good_image();
    // Both start as true, so the test also fails if the hook is never called.
    bool browse_enabled = true;
    bool update_enabled = true;
    // Runs while the dialog is inside its message call, which is the moment when a real message
    // box would be open.
    prompts.on_message = [&](const QString&) {
        browse_enabled = control<QPushButton>("browseButton")->isEnabled();
        update_enabled = control<QPushButton>("updateButton")->isEnabled();
    };
    QTest::mouseClick(control<QPushButton>("updateButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.messages.empty(); }, 10000));
    EXPECT_FALSE(browse_enabled);
    EXPECT_FALSE(update_enabled);
    // By the time the wait returns, the step that showed the message has ended and has given the
    // buttons back.
    EXPECT_TRUE(control<QPushButton>("browseButton")->isEnabled());
}

TEST_F(QtDialogTest, OutOfRangePercentPinsTheBar) {
    load_good_image();
    // Each pair is a return code and a percentage: 0 says that writing goes on and 1 that it is
    // finished. The run therefore makes two writes, shows 150 after the first and -5 after the
    // second, and then goes on to Finish.
    library.update_progress = {{0, 150}, {1, -5}};
    QTest::mouseClick(control<QPushButton>("updateButton"), Qt::LeftButton);
    std::vector<int> values;
    std::vector<QString> texts;
    auto* bar = control<QProgressBar>("updateBar");
    auto* percent = control<QLabel>("updatePercent");
    // Installing the hook after the click is early enough, since the click itself makes no library
    // call. The hook runs before the dialog has shown the progress of the call just made, so every
    // sample holds the result of the step before.
    library.after_call = [&](std::string_view call) {
        if (call == "MCU_Update_DoUpdate" || call == "MCU_Update_Finish") {
            values.push_back(bar->value());
            texts.push_back(percent->text());
        }
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.messages.empty(); }, 10000));
    // The first sample is the initial state, the second follows 150 and the third follows -5. The
    // bar is held within 0 to 100 while the text shows the number as the library gave it.
    EXPECT_EQ(values, (std::vector<int>{0, 100, 0}));
    EXPECT_EQ(texts, (std::vector<QString>{"0%", "150%", "-5%"}));
}

// --- the modal windows it builds -----------------------------------------------

TEST(Prompts, MessageBoxHasOneOkNoIconAndTheProgramName) {
    const auto box = qt::make_message_box(nullptr, QStringLiteral("Load bin file is failed."));
    EXPECT_EQ(box->text(), QStringLiteral("Load bin file is failed."));
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(box->buttons().size(), 1);
    // Some desktop styles put an icon on standard buttons, so its absence is checked on the button
    // as well as on the box.
    EXPECT_TRUE(box->button(QMessageBox::Ok)->icon().isNull());
    EXPECT_EQ(box->windowTitle(), qt::program_name());
    // The title follows the name of the executable, which here is the test program's, so it is
    // worked out and not written as a fixed text.
    EXPECT_EQ(qt::program_name(), QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    // Escape closes it as OK.
    box->show();
    // One button serves as the escape button as well, so the key is enough to finish the box.
    QSignalSpy finished(box.get(), &QDialog::finished);
    QTest::keyClick(box.get(), Qt::Key_Escape);
    EXPECT_EQ(finished.count(), 1);
}

TEST(Prompts, FileDialogFiltersBinFilesInAnyCase) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Three spellings of the suffix that must be offered and two names that must not. The last one
    // has .bin in the middle and shows that only the end of the name counts.
    for (const char* name : {"fw.bin", "FW2.BIN", "Mixed.Bin", "notes.txt", "fw.bin.txt"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const auto dialog = qt::make_firmware_file_dialog(nullptr);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("BIN Files (*.BIN)")});

    // Only Qt's own dialog has this model among its children; a native chooser would leave nothing
    // to inspect, so the test stops here if it is missing.
    auto* model = dialog->findChild<QFileSystemModel*>();
    ASSERT_NE(model, nullptr) << "Qt's own file dialog";
    // Folders are read in the background, so the spy must be in place before the folder is set or
    // the signal could be missed.
    QSignalSpy loaded(model, &QFileSystemModel::directoryLoaded);
    dialog->setDirectory(dir.path());
    dialog->show();
    const QModelIndex root = model->index(dir.path());
    // The signal alone is not enough, because it may report the folder the dialog started in.
    // Waiting for three rows as well makes sure that the test folder has been filled in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !loaded.isEmpty() && model->rowCount(root) >= 3; }, 5000));
    // What the dialog offers: rows that are there and can be chosen.
    std::set<QString> listed;
    for (int row = 0; row < model->rowCount(root); ++row) {
        const QModelIndex index = model->index(row, 0, root);
        // A file system model can keep files that do not match the filter as disabled rows, so the
        // flag decides and not the mere presence of a row.
        if (model->flags(index) & Qt::ItemIsEnabled) listed.insert(index.data().toString());
    }
    EXPECT_EQ(listed, (std::set<QString>{"fw.bin", "FW2.BIN", "Mixed.Bin"}));
}

TEST(Prompts, FileDialogOpensAnyNameItIsGiven) {
    const auto dialog = qt::make_firmware_file_dialog(nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    // With ExistingFile, Qt would refuse a missing name with a warning of its own. AnyFile passes
    // it on, and the library's load decides, as the typed-name tests below rely on.
    EXPECT_EQ(dialog->fileMode(), QFileDialog::AnyFile);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Open")) << "titled as the Windows chooser is";
}

// Names the operator types into the chooser, in a folder that holds fw.BIN
// and a folder "images".
struct TypedNameCase {
    const char* name;
    const char* typed;
    const char* returned;  // relative to the folder; null: the chooser does not return
    // True where Enter moves the chooser into the typed folder and leaves it open.
    bool opens_folder;
};

// The second row does not match the BIN filter and comes back unchanged all the same: the filter
// limits what is listed, not what may be typed, and no suffix is added.
const TypedNameCase kTypedNames[] = {
    {"MissingFile", "missing.BIN", "missing.BIN", false},
    {"MissingFileOfAnotherType", "notes.txt", "notes.txt", false},
    {"ExistingFile", "fw.BIN", "fw.BIN", false},
    {"Folder", "images", nullptr, true},
};

class TypedName : public ::testing::TestWithParam<TypedNameCase> {};

TEST_P(TypedName, ComesBackAsTheChosenFile) {
    const TypedNameCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile existing(dir.filePath(QStringLiteral("fw.BIN")));
    // Opening for writing creates the empty file; its content does not matter because nothing here
    // loads it.
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("images")));

    // Has to be ready before the chooser opens, because choose_firmware_file() blocks until the
    // chooser has closed.
    FileDialogOperator operator_(dir.path(), QString::fromLatin1(c.typed));
    // The program's real prompts and not the scripted ones, so that the chooser is tested exactly
    // as it is built for the operator.
    qt::ModalPrompts prompts;
    const std::optional<QString> chosen = prompts.choose_firmware_file(nullptr);

    ASSERT_TRUE(operator_.typed());
    EXPECT_TRUE(operator_.warnings().isEmpty()) << operator_.warnings().join(QLatin1Char('\n')).toStdString();
    if (c.returned) {
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(*chosen, dir.filePath(QString::fromLatin1(c.returned)));
        EXPECT_FALSE(operator_.refused());
    } else {
        // The text after << is evaluated only when the expectation fails, and then chosen does
        // hold a value, so reading it there is valid.
        EXPECT_FALSE(chosen.has_value()) << chosen->toStdString();
        EXPECT_TRUE(operator_.refused()) << "the chooser stays open";
    }
    if (c.opens_folder) {
        // The folder the chooser showed after Enter must be the typed one, which tells moving into
        // it apart from simply ignoring the key.
        EXPECT_EQ(operator_.folder_after_enter(), dir.filePath(QString::fromLatin1(c.typed)));
    }
}

INSTANTIATE_TEST_SUITE_P(Prompts, TypedName, ::testing::ValuesIn(kTypedNames),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::utility::testing
