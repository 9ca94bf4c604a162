/*
 * Shows the main dialog and links its widgets to core_, which decides what happens. Clicks, timer
 * events and closing are forwarded to core_, and it answers through the view methods here, which
 * change the widgets. The controls must exist before core_ is told that the dialog opened, since
 * those methods use the widget pointers directly. A run advances by one timer event at a time, so
 * the event loop gets a turn between steps. Closing is reported to core_ once, whichever way the
 * dialog ends.
 */
#include "main_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "app_icon.h"
#include "dialog_layout.h"
#include "dialog_units.h"
#include "utility_texts.h"

namespace krm::utility::qt {

namespace {

// The enumerator's value is the index into bars_ and percents_: Erase 0, Update 1, Check 2.
// Explicit values or further enumerators must stay within those arrays.
int index_of(ProgressBar bar) {
    return static_cast<int>(bar);
}

// For texts in the locale's encoding; file names go through QFile's own conversion instead.
QString from_8bit(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), qsizetype(text.size()));
}

// Creates the bare widget, owned by parent; name, id and geometry are set by create_controls().
// The result is null for kinds that the main template must not contain.
QWidget* make_control(const ControlTemplate& control, QWidget* parent) {
    const QString label = QString::fromLatin1(control.text);
    switch (control.kind) {
        case ControlKind::LeftText:
        case ControlKind::RightText: {
            auto* text = new QLabel(label, parent);
            text->setAlignment((control.kind == ControlKind::LeftText ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignTop);
            text->setTextFormat(Qt::PlainText);
            return text;
        }
        case ControlKind::Edit:
        case ControlKind::ReadOnlyEdit: {
            auto* edit = new QLineEdit(label, parent);
            if (control.kind == ControlKind::ReadOnlyEdit) {
                edit->setReadOnly(true);
                // Read-only boxes take the window's face colour, so that the
                // operator sees at once which box is theirs to type in.
                QPalette palette = edit->palette();
                palette.setColor(QPalette::Base, palette.color(QPalette::Window));
                edit->setPalette(palette);
            }
            return edit;
        }
        case ControlKind::PushButton: {
            auto* button = new QPushButton(label, parent);
            // No default button: Enter is the dialog's OK, not a click.
            button->setAutoDefault(false);
            button->setDefault(false);
            return button;
        }
        case ControlKind::Bar: {
            auto* bar = new QProgressBar(parent);
            // The percentage has a label of its own beside the bar.
            bar->setTextVisible(false);
            return bar;
        }
        case ControlKind::CheckBox:
            return new QCheckBox(label, parent);
        case ControlKind::GroupBox: {
            auto* group = new QGroupBox(label, parent);
            // Keeps the frame out of the tab chain, which create_controls() builds from widgets
            // that accept focus.
            group->setFocusPolicy(Qt::NoFocus);
            return group;
        }
        case ControlKind::DefaultPushButton:
        case ControlKind::Icon:
            break;
    }
    return nullptr;
}

}  // namespace

CKRM4420_MCU_Update_UtilityDlg::CKRM4420_MCU_Update_UtilityDlg(UpdateLibrary& library, DialogPrompts& prompts,
                                                               QWidget* parent)
    : QDialog(parent), prompts_(prompts), core_(library, *this) {
    setObjectName(QStringLiteral("mainDialog"));
    // A window of its own with a taskbar button: title, system menu and
    // minimise box, no maximise box, fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromLatin1(text::kMainCaption));
    // Must come before create_controls(), which derives all pixel sizes from the dialog's font.
    setFont(dialog_font());
    create_controls();

    // One timeout per arming: no further step follows until arm_step_timer() is called again.
    step_timer_.setSingleShot(true);
    // A zero interval fires once the pending window events have been handled, so painting and
    // input get their turn between steps.
    step_timer_.setInterval(0);
    connect(&step_timer_, &QTimer::timeout, this, [this] { core_.on_step_timer(); });

    // Comes last because the core may call back into the view, which needs the controls and the
    // timer in place.
    core_.on_dialog_opened();
}

CKRM4420_MCU_Update_UtilityDlg::~CKRM4420_MCU_Update_UtilityDlg() {
    // Covers a dialog destroyed without done(). It runs here, while core_ and the child widgets
    // still exist.
    destroy_once();
}

void CKRM4420_MCU_Update_UtilityDlg::create_controls() {
    const DialogBaseUnits units = base_units(font());
    QWidget* previous = nullptr;
    QWidget* group = nullptr;
    for (int i = 0; i < kMainDialog.count; ++i) {
        const ControlTemplate& control = kMainDialog.controls[i];
        QWidget* widget = make_control(control, this);
        widget->setObjectName(QString::fromLatin1(control.name));
        if (control.id != 0) widget->setProperty("controlId", control.id);
        widget->setGeometry(to_pixels(units, control));
        // Labels and bars take no focus and are skipped, so Tab goes from the file name box to the
        // browse button, then the read-only boxes, the update button and the check option.
        if (widget->focusPolicy() != Qt::NoFocus) {
            if (previous) setTabOrder(previous, widget);
            previous = widget;
        }
        if (control.kind == ControlKind::GroupBox) group = widget;
    }
    // The frame lies over the check option; beneath it, it lets clicks through.
    if (group) group->lower();

    // The names must match kMainControls exactly: findChild() returns null for an unknown name,
    // and the pointers are used below without a test.
    file_name_box_ = findChild<QLineEdit*>(QStringLiteral("fileNameBox"));
    browse_button_ = findChild<QPushButton*>(QStringLiteral("browseButton"));
    id_box_ = findChild<QLineEdit*>(QStringLiteral("idBox"));
    dll_version_box_ = findChild<QLineEdit*>(QStringLiteral("dllVersionBox"));
    bars_[index_of(ProgressBar::Erase)] = findChild<QProgressBar*>(QStringLiteral("eraseBar"));
    bars_[index_of(ProgressBar::Update)] = findChild<QProgressBar*>(QStringLiteral("updateBar"));
    bars_[index_of(ProgressBar::Check)] = findChild<QProgressBar*>(QStringLiteral("checkBar"));
    percents_[index_of(ProgressBar::Erase)] = findChild<QLabel*>(QStringLiteral("erasePercent"));
    percents_[index_of(ProgressBar::Update)] = findChild<QLabel*>(QStringLiteral("updatePercent"));
    percents_[index_of(ProgressBar::Check)] = findChild<QLabel*>(QStringLiteral("checkPercent"));
    update_button_ = findChild<QPushButton*>(QStringLiteral("updateButton"));
    check_option_ = findChild<QCheckBox*>(QStringLiteral("checkOption"));

    connect(browse_button_, &QPushButton::clicked, this, [this] { core_.on_browse_requested(); });
    connect(update_button_, &QPushButton::clicked, this, [this] { core_.on_update_requested(); });

    setFixedSize(to_pixels(units, kMainDialog.width, kMainDialog.height));
}

// Accept, reject and the window's close button all end up here. QDialog first hides the window and
// records the result, then the core learns that the dialog is gone.
void CKRM4420_MCU_Update_UtilityDlg::done(int result) {
    QDialog::done(result);
    destroy_once();
}

void CKRM4420_MCU_Update_UtilityDlg::destroy_once() {
    if (destroyed_) return;
    // Set before the call, so that a nested close or the later destructor returns at once.
    destroyed_ = true;
    core_.on_dialog_closed();
}

// Escape stays with QDialog (Cancel). Enter clicks a focused push button and
// otherwise stands for OK, since the dialog has no default button.
void CKRM4420_MCU_Update_UtilityDlg::keyPressEvent(QKeyEvent* event) {
    // The keypad's Enter arrives with KeypadModifier set, so that combination counts as plain too.
    // Ctrl+Enter and the like go on to QDialog.
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // With no focused widget the cast gives null and the key means OK. A click on a disabled
        // button does nothing.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
        } else {
            accept();
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

// A Linux window has no system menu that a program can extend, so the About
// item goes into the dialog's context menu, with F1 as its key.
void CKRM4420_MCU_Update_UtilityDlg::add_about_menu_item(const std::string& text) {
    // An empty text means no About item, and then F1 has no action either.
    if (text.empty()) return;
    auto* about = new QAction(from_8bit(text), this);
    about->setObjectName(QStringLiteral("aboutAction"));
    about->setShortcut(QKeySequence(Qt::Key_F1));
    // F1 works whichever child of the window has the focus.
    about->setShortcutContext(Qt::WindowShortcut);
    connect(about, &QAction::triggered, this, [this] { core_.on_about_requested(); });
    // The action has to be attached to the dialog: both the shortcut and the context menu work
    // from the widget's own action list.
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

void CKRM4420_MCU_Update_UtilityDlg::set_window_icon() {
    setWindowIcon(app_icon());
}

void CKRM4420_MCU_Update_UtilityDlg::set_bar_range(ProgressBar bar, int low, int high) {
    bars_[index_of(bar)]->setRange(low, high);
}

void CKRM4420_MCU_Update_UtilityDlg::set_bar_position(ProgressBar bar, int position) {
    // The limits are the ones last given to set_bar_range(), so the range has to be set before
    // positions that rely on it. With a range of 0 to 100, a position of 120 is shown as 100.
    QProgressBar* widget = bars_[index_of(bar)];
    // A native bar pins an out-of-range position to its ends; QProgressBar
    // would ignore it.
    widget->setValue(std::clamp(position, widget->minimum(), widget->maximum()));
    // Painted now: the next library call may block the event loop for seconds.
    widget->repaint();
}

void CKRM4420_MCU_Update_UtilityDlg::set_percent_text(ProgressBar bar, const std::string& text) {
    QLabel* label = percents_[index_of(bar)];
    label->setText(from_8bit(text));
    // Repainted at once like the bar, so the number does not lag behind it during a blocking call.
    label->repaint();
}

void CKRM4420_MCU_Update_UtilityDlg::enable_button(DialogButton button, bool enabled) {
    (button == DialogButton::Browse ? browse_button_ : update_button_)->setEnabled(enabled);
}

void CKRM4420_MCU_Update_UtilityDlg::set_check_option(bool ticked) {
    check_option_->setChecked(ticked);
}

bool CKRM4420_MCU_Update_UtilityDlg::is_check_option_ticked() {
    return check_option_->isChecked();
}

void CKRM4420_MCU_Update_UtilityDlg::set_file_name_text(const std::string& text) {
    // Decodes the file system's byte encoding, the reverse of encodeName() in
    // choose_firmware_file(), so a chosen path is displayed correctly whatever the locale's text
    // encoding.
    file_name_box_->setText(QFile::decodeName(QByteArray::fromStdString(text)));
}

void CKRM4420_MCU_Update_UtilityDlg::set_id_text(const std::string& text) {
    id_box_->setText(from_8bit(text));
}

void CKRM4420_MCU_Update_UtilityDlg::set_dll_version_text(const std::string& text) {
    dll_version_box_->setText(from_8bit(text));
}

void CKRM4420_MCU_Update_UtilityDlg::show_message(const std::string& text) {
    // ModalPrompts runs a nested event loop here, so an armed step timer can fire before the
    // operator closes the box.
    prompts_.show_message(this, from_8bit(text));
}

std::optional<std::string> CKRM4420_MCU_Update_UtilityDlg::choose_firmware_file() {
    const std::optional<QString> path = prompts_.choose_firmware_file(this);
    // Cancelling stays distinct from a chosen path, so the caller can leave the current file as it
    // is.
    if (!path) return std::nullopt;
    return QFile::encodeName(*path).toStdString();
}

void CKRM4420_MCU_Update_UtilityDlg::run_about_box() {
    prompts_.run_about_box(this);
}

void CKRM4420_MCU_Update_UtilityDlg::arm_step_timer() {
    // Starting a timer that is already running restarts it, so arming twice still gives one step.
    step_timer_.start();
}

void CKRM4420_MCU_Update_UtilityDlg::kill_step_timer() {
    // A timer that is not running is left as it is.
    step_timer_.stop();
}

void CKRM4420_MCU_Update_UtilityDlg::end_dialog(DialogEnd how) {
    // Goes through done(), so core_.on_dialog_closed() runs before this returns, even when the
    // core itself made the call.
    done(how == DialogEnd::Ok ? QDialog::Accepted : QDialog::Rejected);
}

}  // namespace krm::utility::qt
