// A fake update library that models the two block passes, and a fake dialog
// view that keeps what a real one would show. Both keep journals so tests can
// check the order of calls.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "krm4420/sequencer.h"
#include "main_dialog_core.h"
#include "update_library.h"

namespace krm::utility::testing {

// An answer of a progress query; no percent means the query leaves the
// caller's value alone.
struct ProgressAnswer {
    std::int32_t result;
    std::optional<std::int32_t> percent;
};

// A call the sequencer makes: an export, or (empty) the ID block read-back.
using Call = std::optional<Export>;
inline constexpr Call kIdBlockCheck = std::nullopt;

std::string call_name(Call call);

class FakeLibrary final : public UpdateLibrary {
public:
    // Blocks in each pass; the progress queries report done / blocks like the
    // real library (truncated) and 1 with 100 once the pass is through.
    int blocks = 3;
    // Results of the next calls of a function, first in first out: 1 lets the
    // call do its normal work, anything else fails it without advancing its
    // pass. When the queue is empty the call does its normal work.
    std::map<Call, std::deque<std::int32_t>> scripted;
    std::deque<ProgressAnswer> update_progress;
    std::deque<ProgressAnswer> check_progress;

    std::optional<std::array<std::int32_t, 2>> version = std::array<std::int32_t, 2>{1, 0};
    std::int32_t connect_result = 1;
    std::deque<std::int32_t> load_results;  // empty: 1
    std::string load_id = "KR442A01";       // copied on a load with result 1
    // The size of the image a load holds: by default the file's on disk, a
    // large one where there is no such file.
    std::optional<std::uintmax_t> loaded_size;
    std::string last_load_path;
    std::uint32_t last_load_capacity = 0;
    bool last_id_buffer_zeroed = false;

    // Every call by export name, in order.
    std::vector<std::string> calls;
    // Runs after each call has been journalled and answered.
    std::function<void(std::string_view call)> after_call;

    int count(std::string_view name) const {
        int n = 0;
        for (const auto& c : calls) n += c == name;
        return n;
    }

    void get_dll_version(std::int32_t* major, std::int32_t* minor) override {
        if (version) {
            *major = (*version)[0];
            *minor = (*version)[1];
        }
        note("MCU_Update_Get_DLL_Version");
    }
    std::int32_t connect() override { return note("MCU_Update_Connect", connect_result); }
    void disconnect() override { note("MCU_Update_Disconnect"); }
    std::int32_t load_bin_file(const char* path, char* id, std::uint32_t capacity) override {
        last_load_path = path;
        last_load_capacity = capacity;
        last_id_buffer_zeroed = true;
        for (std::uint32_t i = 0; i < capacity; ++i) last_id_buffer_zeroed &= id[i] == 0;
        std::int32_t result = 1;
        if (!load_results.empty()) {
            result = load_results.front();
            load_results.pop_front();
        }
        if (result == 1 && capacity > 0) {
            const std::size_t n = std::min<std::size_t>(load_id.size(), capacity - 1);
            std::memcpy(id, load_id.data(), n);
            id[n] = 0;
        }
        if (result == 1) held_size_ = loaded_size.value_or(size_on_disk(path));
        return note("MCU_Update_LoadBinFile", result);
    }

    std::int32_t enter_update_mode_and_erase_flash() override {
        return note(Export::EnterUpdateModeAndEraseFlash, [] { return 1; });
    }
    // As the library's: the pass is set up from the image held, and an image
    // without an application area has nothing to set up.
    std::int32_t start() override {
        return note(Export::Start, [this] {
            update_done_ = 0;
            return held_size_ > kLoaderAreaSize ? 1 : -1;
        });
    }
    std::int32_t do_update() override {
        return note(Export::DoUpdate, [this] { return update_done_ < blocks ? (++update_done_, 1) : -22; });
    }
    std::int32_t is_update_finish(std::int32_t* percent) override {
        return note("MCU_Update_IsUpdateFinish", progress(update_progress, update_done_, percent));
    }
    std::int32_t check_start() override {
        return note(Export::Check_Start, [this] {
            check_done_ = 0;
            return 1;
        });
    }
    std::int32_t do_check() override {
        return note(Export::DoCheck, [this] { return check_done_ < blocks ? (++check_done_, 1) : -22; });
    }
    std::int32_t is_check_finish(std::int32_t* percent) override {
        return note("MCU_Update_IsCheckFinish", progress(check_progress, check_done_, percent));
    }
    std::int32_t finish() override {
        return note(Export::Finish, [] { return 1; });
    }
    std::int32_t reboot() override {
        return note(Export::Reboot, [] { return 1; });
    }
    std::int32_t check_id_block() override {
        return note(kIdBlockCheck, [] { return 1; });
    }
    void discard_late_answers() override { note("discard_late_answers"); }

private:
    template <typename Success>
    std::int32_t note(Call call, Success succeed) {
        auto& queue = scripted[call];
        std::int32_t result;
        if (!queue.empty() && queue.front() != 1) {
            result = queue.front();
            queue.pop_front();
        } else {
            if (!queue.empty()) queue.pop_front();
            result = succeed();
        }
        return note(call_name(call), result);
    }
    std::int32_t note(std::string_view name, std::int32_t result = 0) {
        calls.emplace_back(name);
        if (after_call) after_call(name);
        return result;
    }
    std::int32_t progress(std::deque<ProgressAnswer>& script, int done, std::int32_t* percent) const {
        if (!script.empty()) {
            const ProgressAnswer answer = script.front();
            script.pop_front();
            if (answer.percent) *percent = *answer.percent;
            return answer.result;
        }
        if (done >= blocks) {
            *percent = 100;
            return 1;
        }
        *percent = static_cast<std::int32_t>(static_cast<double>(done) / blocks * 100.0);
        return 0;
    }

    static constexpr std::uintmax_t kLoaderAreaSize = 0x10000;

    static std::uintmax_t size_on_disk(const char* path) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        return error ? kLoaderAreaSize + 0x400 * 3 : size;
    }

    int update_done_ = 0;
    int check_done_ = 0;
    std::uintmax_t held_size_ = kLoaderAreaSize + 0x400 * 3;
};

// The journal's name for a call: its export, or what it does where it has none.
inline std::string call_name(Call call) {
    return call ? std::string(export_name(*call)) : "check_id_block";
}

inline int bar_index(ProgressBar bar) {
    return static_cast<int>(bar);
}

// What the dialog shows, as far as the core decides it.
struct DialogSnapshot {
    std::array<int, 3> bar{};
    std::array<std::string, 3> percent{"0%", "0%", "0%"};
    bool browse_enabled = true;
    bool update_enabled = true;
    bool timer_armed = false;
};

class FakeDialogView final : public MainDialogView {
public:
    DialogSnapshot shown;
    std::array<std::array<int, 2>, 3> bar_range{};
    std::array<std::vector<std::string>, 3> percent_history;
    bool check_ticked = true;  // the core must untick it
    std::string file_name = "stale";
    std::string id_text = "stale";
    std::string dll_version;
    std::vector<std::string> about_items;
    bool icon_set = false;
    int about_runs = 0;
    int arms = 0;
    int kills = 0;
    std::optional<DialogEnd> ended;

    std::deque<std::optional<std::string>> file_choices;  // empty: cancelled
    std::vector<std::string> messages;
    std::vector<DialogSnapshot> at_message;  // what was shown when each message opened
    std::function<void(const std::string&)> on_message;
    // Every call in order, for checks of ordering.
    std::vector<std::string> journal;

    void add_about_menu_item(const std::string& text) override {
        about_items.push_back(text);
        journal.push_back("about item");
    }
    void set_window_icon() override {
        icon_set = true;
        journal.push_back("icon");
    }
    void set_bar_range(ProgressBar bar, int low, int high) override { bar_range[bar_index(bar)] = {low, high}; }
    void set_bar_position(ProgressBar bar, int position) override { shown.bar[bar_index(bar)] = position; }
    void set_percent_text(ProgressBar bar, const std::string& text) override {
        shown.percent[bar_index(bar)] = text;
        percent_history[bar_index(bar)].push_back(text);
    }
    void enable_button(DialogButton button, bool enabled) override {
        (button == DialogButton::Browse ? shown.browse_enabled : shown.update_enabled) = enabled;
        journal.push_back(std::string(button == DialogButton::Browse ? "browse " : "update ") +
                          (enabled ? "on" : "off"));
    }
    void set_check_option(bool ticked) override { check_ticked = ticked; }
    bool is_check_option_ticked() override {
        journal.push_back("read check option");
        return check_ticked;
    }
    void set_file_name_text(const std::string& text) override { file_name = text; }
    void set_id_text(const std::string& text) override { id_text = text; }
    void set_dll_version_text(const std::string& text) override { dll_version = text; }
    void show_message(const std::string& text) override {
        messages.push_back(text);
        at_message.push_back(shown);
        journal.push_back("message " + text);
        if (on_message) on_message(text);
    }
    std::optional<std::string> choose_firmware_file() override {
        journal.push_back("file dialog");
        if (file_choices.empty()) return std::nullopt;
        auto choice = file_choices.front();
        file_choices.pop_front();
        return choice;
    }
    void run_about_box() override { ++about_runs; }
    void arm_step_timer() override {
        ++arms;
        shown.timer_armed = true;
        journal.push_back("arm");
    }
    void kill_step_timer() override {
        ++kills;
        shown.timer_armed = false;
        journal.push_back("kill");
    }
    void end_dialog(DialogEnd how) override {
        ended = how;
        journal.push_back(how == DialogEnd::Ok ? "end ok" : "end cancel");
    }
};

}  // namespace krm::utility::testing
