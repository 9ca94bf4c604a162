// The main dialog's behaviour, free of any toolkit: what happens when the
// dialog opens, when the operator wants to pick an image, to update the board
// or to see the About box, when the step timer fires, and when the dialog
// closes. A toolkit view turns its own events into these intents and carries
// out the calls on MainDialogView.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <string_view>

#include "krm4420/sequencer.h"
#include "update_library.h"

namespace krm::utility {

enum class DialogButton { Browse, Update };
enum class DialogEnd { Ok, Cancel };

// Text crosses this interface as 8-bit text in the system's code page, the
// file path included: that is what the library takes.
class MainDialogView {
public:
    virtual ~MainDialogView() = default;

    // Offers the About box where the window has a system menu; a view
    // without one offers it some other way. Choosing it comes back as
    // MainDialogCore::on_about_requested().
    virtual void add_about_menu_item(const std::string& text) = 0;
    virtual void set_window_icon() = 0;

    virtual void set_bar_range(ProgressBar bar, int low, int high) = 0;
    virtual void set_bar_position(ProgressBar bar, int position) = 0;
    virtual void set_percent_text(ProgressBar bar, const std::string& text) = 0;

    virtual void enable_button(DialogButton button, bool enabled) = 0;
    virtual void set_check_option(bool ticked) = 0;
    virtual bool is_check_option_ticked() = 0;

    virtual void set_file_name_text(const std::string& text) = 0;
    virtual void set_id_text(const std::string& text) = 0;
    virtual void set_dll_version_text(const std::string& text) = 0;

    // Modal message with one OK button; returns once the operator closed it.
    virtual void show_message(const std::string& text) = 0;
    // The file-open dialog for firmware images; nothing when cancelled. A
    // typed name is returned as it is, whether or not the file exists.
    virtual std::optional<std::string> choose_firmware_file() = 0;
    // Runs the About box modally.
    virtual void run_about_box() = 0;

    // One-shot, zero-interval timer that arrives as
    // MainDialogCore::on_step_timer() after the event loop has had its turn;
    // at most one is pending.
    virtual void arm_step_timer() = 0;
    virtual void kill_step_timer() = 0;

    // Ends the modal dialog; the view later reports on_dialog_closed().
    virtual void end_dialog(DialogEnd how) = 0;
};

class MainDialogCore final : private SequencerView {
public:
    static constexpr std::uint32_t kIdCapacity = 11;

    MainDialogCore(UpdateLibrary& library, MainDialogView& view);

    // The window exists but is not shown yet: fills it in and connects.
    void on_dialog_opened();
    // The operator wants to pick a firmware image (the "..." button).
    void on_browse_requested();
    // The operator wants the board updated with the loaded image.
    void on_update_requested();
    // The step timer that MainDialogView::arm_step_timer() set has fired.
    void on_step_timer();
    // The operator wants to see the About box.
    void on_about_requested();
    // The dialog has ended or is going away, however that came about.
    void on_dialog_closed();

    SequencerState sequencer_state() const { return sequencer_.state(); }

private:
    void show_progress(ProgressBar bar, std::int32_t percent) override;
    bool is_check_option_ticked() override;
    void show_run_end(const RunEnd& end) override;

    void enable_buttons(bool browse, bool update);

    UpdateLibrary& library_;
    MainDialogView& view_;
    UpdateSequencer sequencer_;
};

// The message the operator is shown when a run ends: the final message, or
// the failed step's ("Update is failed!!!" for a block that was not written).
std::string_view run_end_message(const RunEnd& end);

// "KR442" exactly, in the first five bytes of the ID buffer.
bool is_accepted_image_id(const char* id, std::uint32_t capacity);

// The percent as shown beside a bar: "37%".
std::string format_percent(std::int32_t percent);
std::string format_dll_version(std::int32_t major, std::int32_t minor);

}  // namespace krm::utility
