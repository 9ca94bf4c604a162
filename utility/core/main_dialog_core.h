// The main dialog's behaviour, free of any toolkit: what happens when the
// dialog opens, when the operator browses for an image, clicks Update or asks
// for the About box, on each step-timer event, and when the dialog goes away.
// A toolkit view forwards its events here and carries out the calls on
// MainDialogView.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update_library.h"
#include "update_sequencer.h"

namespace krm::utility {

enum class DialogButton { Browse, Update };
enum class DialogEnd { Ok, Cancel };

// Text crosses this interface as 8-bit text in the system's code page, the
// file path included: that is what the library takes.
class MainDialogView {
public:
    virtual ~MainDialogView() = default;

    // Offers the About box where the window has a system menu; a view
    // without one offers it some other way. Commands come back through
    // MainDialogCore::on_system_command(kAboutCommandId).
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
    // The file-open dialog for firmware images; nothing when cancelled.
    virtual std::optional<std::string> choose_firmware_file() = 0;
    // Runs the About box modally.
    virtual void run_about_box() = 0;

    // One-shot, zero-interval timer that arrives as an event after the
    // event loop has had its turn; at most one is pending.
    virtual void arm_step_timer() = 0;
    virtual void kill_step_timer() = 0;

    // Ends the modal dialog; the view later reports on_destroy().
    virtual void end_dialog(DialogEnd how) = 0;
};

class MainDialogCore final : private SequencerView {
public:
    static constexpr std::uintptr_t kStepTimerId = 1;
    static constexpr std::uint32_t kAboutCommandId = 0x0010;
    static constexpr std::uint32_t kIdCapacity = 11;

    MainDialogCore(UpdateLibrary& library, MainDialogView& view);

    void on_init_dialog();
    void on_browse_clicked();
    void on_update_clicked();
    // False when the event is not the step timer's, so the view gives it the
    // default handling.
    bool on_timer(std::uintptr_t timer_id);
    // False for every command but the About item's, likewise.
    bool on_system_command(std::uint32_t command_id);
    void on_destroy();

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

// Whether the file goes on past the 0x10000-byte loader area (taken as so
// when its size cannot be found).
bool has_application_area(const std::string& path);

// "KR442" exactly, in the first five bytes of the ID buffer.
bool is_accepted_image_id(const char* id, std::uint32_t capacity);

// The percent as shown beside a bar: "37%".
std::string format_percent(std::int32_t percent);
std::string format_dll_version(std::int32_t major, std::int32_t minor);

}  // namespace krm::utility
