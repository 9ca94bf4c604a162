// The main dialog's behaviour against a fake view and the fake library:
// opening, browsing and the image check, the button states, the sequencer as
// the dialog shows it, the About box and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "fakes.h"
#include "main_dialog_core.h"
#include "utility_texts.h"

namespace krm::utility::testing {
namespace {

// Failures name the table row rather than dump its bytes.
template <typename Case>
requires requires(const Case& c) {
    // Row types with a name member match this; a type without one, such as DialogSnapshot, keeps
    // GoogleTest's own printing.
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

using S = SequencerState;

// Builds an expected display. The percent texts are derived from the bar positions, so 33 gives
// "33%", and the timer is left unarmed: a test that expects a pending step sets that flag itself.
DialogSnapshot display(std::array<int, 3> bars, bool browse, bool update) {
    DialogSnapshot s;
    s.bar = bars;
    for (int i = 0; i < 3; ++i) s.percent[i] = std::to_string(bars[i]) + "%";
    s.browse_enabled = browse;
    s.update_enabled = update;
    return s;
}

// Compares field by field so that a failure names the part of the display that differs.
void expect_display(const DialogSnapshot& actual, const DialogSnapshot& expected) {
    EXPECT_EQ(actual.bar, expected.bar);
    EXPECT_EQ(actual.percent, expected.percent);
    EXPECT_EQ(actual.browse_enabled, expected.browse_enabled);
    EXPECT_EQ(actual.update_enabled, expected.update_enabled);
    EXPECT_EQ(actual.timer_armed, expected.timer_armed);
}

// Gives each test a new library, view and core, joined as in the dialog: the test calls the core's
// event methods, the core calls the library and the view, and the test reads what the two fakes
// recorded.
class DialogTest : public ::testing::Test {
protected:
    void open() { core.on_dialog_opened(); }
    // Opens the dialog and loads a good image.
    void open_with_image(const std::string& path = "/images/fw.BIN") {
        open();
        view.file_choices.push_back(path);
        core.on_browse_requested();
        // A failed ASSERT leaves this helper but not the test that called it. With the default
        // path the fake normally finds no file and assumes 0x10000 + 3 * 0x400 bytes, which is
        // enough for the image check to pass.
        ASSERT_TRUE(view.shown.update_enabled);
    }
    // Fires the step timer while the view has it armed.
    void run_timer(int limit = 10000) {
        // Plays the part of the system's timer: the core kills the timer at each step and arms it
        // again while the run goes on, so an unarmed timer means that the run is over. The limit
        // stops a run that would re-arm without end.
        for (int i = 0; view.shown.timer_armed; ++i) {
            ASSERT_LT(i, limit) << "the run does not end";
            core.on_step_timer();
        }
    }
    void run_until(S state) {
        // Returns as soon as the state is reached, before the step that belongs to it has run. An
        // unarmed timer on the way means that the run ended early and the state can no longer
        // come.
        for (int i = 0; core.sequencer_state() != state; ++i) {
            ASSERT_LT(i, 100) << "never reached state " << static_cast<int>(state);
            ASSERT_TRUE(view.shown.timer_armed);
            core.on_step_timer();
        }
    }

    FakeLibrary library;
    FakeDialogView view;
    // Declared after the library and the view because it is built from both, and members are
    // constructed in the order of their declaration.
    MainDialogCore core{library, view};
};

// --- dialog initialisation -------------------------------------------------

struct InitCase {
    const char* name;
    std::int32_t connect_result;
    bool browse_enabled;
    std::vector<std::string> messages;
};

// The 0 in the last row is not negative and still counts as a failed connection, so a test for
// negative results would not be enough in the core.
const InitCase kInitCases[] = {
    {"Connected", 1, true, {}},
    {"PortFailed", -1, false, {text::kConnectFailed}},
    {"ThreadFailed", -5, false, {text::kConnectFailed}},
    {"OddResult", 0, false, {text::kConnectFailed}},
};

class DialogInit : public DialogTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(DialogInit, ShowsVersionConnectsOnceAndSetsButtons) {
    const InitCase& c = GetParam();
    library.connect_result = c.connect_result;
    open();

    // The version is asked for before the connection is tried. The whole list is compared, so a
    // failed connection must bring neither a second attempt nor a disconnect.
    EXPECT_EQ(library.calls, (std::vector<std::string>{"MCU_Update_Get_DLL_Version", "MCU_Update_Connect"}));
    EXPECT_EQ(view.dll_version, "DLL ver : 1.0");
    EXPECT_EQ(view.messages, c.messages);
    EXPECT_EQ(view.shown.browse_enabled, c.browse_enabled);
    EXPECT_FALSE(view.shown.update_enabled);
    if (!c.messages.empty()) {
        // The buttons are already disabled while the operator reads the message.
        EXPECT_FALSE(view.at_message[0].browse_enabled);
        EXPECT_FALSE(view.at_message[0].update_enabled);
    }
    for (const auto& range : view.bar_range) EXPECT_EQ(range, (std::array<int, 2>{0, 100}));
    // The fake view starts with the option ticked and "stale" in both text fields, so these values
    // prove that opening the dialog resets them.
    EXPECT_FALSE(view.check_ticked);
    EXPECT_EQ(view.file_name, "");
    EXPECT_EQ(view.id_text, "");
    EXPECT_EQ(view.about_items, std::vector<std::string>{"&About KRM4420_MCU_Update_Utility..."});
    EXPECT_TRUE(view.icon_set);
    EXPECT_EQ(view.shown.percent, (std::array<std::string, 3>{"0%", "0%", "0%"}));
    // Opening must not start a run, whether or not the connection succeeded.
    EXPECT_EQ(view.arms, 0);
}

// The row's name becomes part of the test's name, so it has to be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, DialogInit, ::testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, VersionTextShowsWhatTheLibraryWrote) {
    const std::pair<std::optional<std::array<std::int32_t, 2>>, const char*> cases[] = {
        {std::array<std::int32_t, 2>{1, 0}, "DLL ver : 1.0"},
        {std::array<std::int32_t, 2>{7, 12}, "DLL ver : 7.12"},
        {std::array<std::int32_t, 2>{-1, 3}, "DLL ver : -1.3"},
        {std::nullopt, "DLL ver : 0.0"},  // the two ints are zeroed before the call
    };
    // Each row opens a dialog of its own on local fakes, as the fixture's core is tied to a single
    // library. In the last row the fake writes neither number, so the text shows what the core had
    // put there beforehand.
    for (const auto& [version, shown] : cases) {
        FakeLibrary lib;
        FakeDialogView v;
        lib.version = version;
        MainDialogCore dialog(lib, v);
        dialog.on_dialog_opened();
        EXPECT_EQ(v.dll_version, shown);
    }
}

TEST_F(DialogTest, AboutItemComesBeforeTheIcon) {
    open();
    // The journal keeps the calls in order, so the earlier iterator belongs to the earlier call.
    const auto about = std::find(view.journal.begin(), view.journal.end(), "about item");
    const auto icon = std::find(view.journal.begin(), view.journal.end(), "icon");
    ASSERT_NE(about, view.journal.end());
    EXPECT_LT(about, icon);
}

// --- browse and the image check ---------------------------------------------

TEST_F(DialogTest, BrowseHandsThePathAndAZeroedElevenByteBuffer) {
    open_with_image("/data/images/fw.bin");
    EXPECT_EQ(library.last_load_path, "/data/images/fw.bin");
    // Room for an ID of ten characters and its closing zero: the fake copies at most capacity - 1
    // bytes and then terminates the text.
    EXPECT_EQ(library.last_load_capacity, 11u);
    // The fake looks at the buffer before it writes the ID, so this reports what the core passed
    // in.
    EXPECT_TRUE(library.last_id_buffer_zeroed);
}

TEST_F(DialogTest, CancelledFileDialogChangesNothing) {
    open();
    view.file_name = "typed by hand";
    // Drops the entries from opening, so that the journal below holds what browsing did and
    // nothing else.
    view.journal.clear();
    // No file choice has been queued, which the fake view answers as a cancelled dialog.
    core.on_browse_requested();
    EXPECT_EQ(library.count("MCU_Update_LoadBinFile"), 0);
    EXPECT_EQ(view.journal, std::vector<std::string>{"file dialog"});
    EXPECT_EQ(view.file_name, "typed by hand");
    EXPECT_TRUE(view.shown.browse_enabled);
    EXPECT_FALSE(view.shown.update_enabled);
}

struct IdCase {
    const char* name;
    std::string id;
    bool accepted;
};

// The accepted rows start with the five bytes KR442 in exactly that case. "KR44" is one byte
// short, and the leading space shifts an otherwise good ID by one place.
const IdCase kIdCases[] = {
    {"FullId", "KR442A01", true},
    {"ExactlyThePrefix", "KR442", true},
    {"PrefixAndOneMore", "KR4420", true},
    {"LowerCase", "kr442A01", false},
    {"MixedCase", "Kr442A01", false},
    {"TooShort", "KR44", false},
    {"Empty", "", false},
    {"OtherBoard", "KR443A01", false},
    {"LeadingSpace", " KR442A0", false},
};

class DialogImageId : public DialogTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(DialogImageId, AcceptsOnlyKR442) {
    const IdCase& c = GetParam();
    // The fake copies this text on a successful load, so the rows differ in the ID alone and the
    // load itself works in all of them.
    library.load_id = c.id;
    open();
    view.journal.clear();
    view.file_choices.push_back("/images/x.BIN");
    core.on_browse_requested();

    EXPECT_EQ(view.file_name, "/images/x.BIN") << "the path shows before the ID is judged";
    if (c.accepted) {
        EXPECT_TRUE(view.messages.empty());
        EXPECT_EQ(view.id_text, c.id);
        EXPECT_TRUE(view.shown.browse_enabled);
        EXPECT_TRUE(view.shown.update_enabled);
        EXPECT_FALSE(view.ended);
    } else {
        EXPECT_EQ(view.messages, std::vector<std::string>{text::kNotCorrectFile});
        // Comparing the optional with Cancel also fails when the dialog has not ended at all.
        ASSERT_EQ(view.ended, DialogEnd::Cancel);
        // The dialog ends once the warning is acknowledged, and nothing follows.
        ASSERT_GE(view.journal.size(), 2u);
        EXPECT_EQ(view.journal.back(), "end cancel");
        EXPECT_EQ(view.journal[view.journal.size() - 2], std::string("message ") + text::kNotCorrectFile);
        // Opening cleared this field, and a refused ID must not be shown in it.
        EXPECT_EQ(view.id_text, "");
        EXPECT_FALSE(view.shown.update_enabled);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DialogImageId, ::testing::ValuesIn(kIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A good ID is not enough: an image that ends within the 0x10000-byte loader
// area has nothing to program, and a run would erase the board for nothing.
struct SizeCase {
    const char* name;
    std::size_t size;
    bool accepted;
};

// The limit is strict: the fake's start() answers 1 for a held size above 0x10000 and -1
// otherwise, so 0x10000 is refused and 0x10001, with a single byte beyond the loader area, is
// accepted.
const SizeCase kSizeCases[] = {
    {"JustTheIdBlock", 0xFFF0, false},
    {"ExactlyTheLoaderArea", 0x10000, false},
    {"OneApplicationByte", 0x10001, true},
    {"OneBlock", 0x10400, true},
};

// A dialog whose file dialog offers an image file of a given size.
class DialogWithImageFile : public DialogTest {
protected:
    // Runs after a failed assertion too, so the image file does not stay behind in the temporary
    // directory.
    void TearDown() override { std::filesystem::remove(path_); }
    std::string write_image(std::size_t size) {
        // The name carries the fixture's address and the size, so rows of different sizes write
        // different files.
        path_ = std::filesystem::temp_directory_path() /
                ("dialog_core_size_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "_" +
                 std::to_string(size) + ".BIN");
        // The temporary stream is closed at the end of this statement, so the file has its full
        // size by the time the fake library asks for it.
        std::ofstream(path_, std::ios::binary) << std::string(size, '\xFF');
        return path_.string();
    }

private:
    std::filesystem::path path_;
};

class DialogImageSize : public DialogWithImageFile, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DialogImageSize, RefusesAnImageWithoutApplicationArea) {
    const SizeCase& c = GetParam();
    open();
    // With loaded_size unset, the fake takes the size of this file as the size of the image it
    // holds, and that decides what its start() answers.
    view.file_choices.push_back(write_image(c.size));
    core.on_browse_requested();
    if (c.accepted) {
        EXPECT_TRUE(view.messages.empty());
        EXPECT_TRUE(view.shown.update_enabled);
        EXPECT_FALSE(view.ended);
    } else {
        EXPECT_EQ(view.messages, std::vector<std::string>{text::kNotCorrectFile});
        EXPECT_EQ(view.ended, DialogEnd::Cancel);
        EXPECT_FALSE(view.shown.update_enabled);
    }
    // Nothing but the load reaches the library: the device is not touched.
    EXPECT_EQ(library.count("MCU_Update_EnterUpdateModeAndEraseFlash"), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, DialogImageSize, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the library loaded decides, not the file's size on disk: the two can
// disagree (on Windows a name outside the code page opens another file, or
// none, while the library's loader reads the one it was given).
struct LoadedSizeCase {
    const char* name;
    std::size_t on_disk;
    std::size_t loaded;
    bool accepted;
};

// In both rows the two sizes lie on opposite sides of 0x10000, so a core that judged the file on
// disk would get both of them wrong.
const LoadedSizeCase kLoadedSizeCases[] = {
    {"LoadedWithoutApplicationAreaThoughTheFileHasOne", 0x10400, 0x10000, false},
    {"LoadedWithApplicationAreaThoughTheFileHasNone", 0xFFF0, 0x10400, true},
};

class DialogLoadedSize : public DialogWithImageFile, public ::testing::WithParamInterface<LoadedSizeCase> {};

TEST_P(DialogLoadedSize, TheLoadedImageDecides) {
    const LoadedSizeCase& c = GetParam();
    // Overrides the size the fake would otherwise read from the disk.
    library.loaded_size = c.loaded;
    open();
    // Removes the version and connect calls of the opening, leaving the calls made by browsing.
    library.calls.clear();
    view.file_choices.push_back(write_image(c.on_disk));
    core.on_browse_requested();
    // MCU_Update_Start answers from the loaded image and sends nothing.
    EXPECT_EQ(library.calls, (std::vector<std::string>{"MCU_Update_LoadBinFile", "MCU_Update_Start"}));
    // One flag settles all three outcomes: an accepted image enables Update, while a refused one
    // brings a message and ends the dialog.
    EXPECT_EQ(view.shown.update_enabled, c.accepted);
    EXPECT_EQ(view.ended.has_value(), !c.accepted);
    EXPECT_EQ(view.messages.empty(), c.accepted);
    EXPECT_EQ(library.count("MCU_Update_EnterUpdateModeAndEraseFlash"), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, DialogLoadedSize, ::testing::ValuesIn(kLoadedSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageId, ComparesTheFirstFiveBytesOnly) {
    // Ten characters are written out and the literal's own closing zero makes the eleventh byte.
    const char good[11] = "KR442\0\0\0\0\0";
    // The bytes after the prefix are unprintable or stray on purpose, and they must not affect the
    // answer. The second escape ends at the z, which is not a hexadecimal digit.
    const char stray[11] = "KR442\xff\x01zz";
    const char zeros[11] = {};
    EXPECT_TRUE(is_accepted_image_id(good, 11));
    EXPECT_TRUE(is_accepted_image_id(stray, 11));
    EXPECT_FALSE(is_accepted_image_id(zeros, 11));
    EXPECT_FALSE(is_accepted_image_id(good, 4)) << "a buffer too small to hold the prefix";
}

struct LoadFailureCase {
    const char* name;
    std::int32_t result;
};

// OpenFailed answers 0 while the others are negative, so the core has to treat results other than
// 1 as failures and not just those below zero.
const LoadFailureCase kLoadFailures[] = {{"OpenFailed", 0}, {"Empty", -1}, {"NoRewind", -2}, {"TooLarge", -3}};

class DialogLoadFailure : public DialogTest, public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(DialogLoadFailure, WarnsAndKeepsTheEarlierImageShown) {
    open_with_image("/images/good.BIN");
    // Queued after the good load, so the second load is the one that takes this result.
    library.load_results = {GetParam().result};
    view.file_choices.push_back("/images/bad.BIN");
    core.on_browse_requested();

    EXPECT_EQ(view.messages, std::vector<std::string>{text::kLoadFailed});
    EXPECT_TRUE(view.shown.browse_enabled);
    // Update is switched off although the earlier path and ID stay on show, so the operator has to
    // load an image successfully before starting a run. Browse stays on to allow that.
    EXPECT_FALSE(view.shown.update_enabled);
    EXPECT_EQ(view.file_name, "/images/good.BIN");
    EXPECT_EQ(view.id_text, "KR442A01");
    EXPECT_FALSE(view.ended);
}

// With no earlier image the two fields keep the blanks that opening gave them, unlike in the test
// above.
TEST_P(DialogLoadFailure, FirstLoadFailingLeavesUpdateDisabled) {
    open();
    library.load_results = {GetParam().result};
    view.file_choices.push_back("/images/missing.BIN");
    core.on_browse_requested();
    EXPECT_EQ(view.messages, std::vector<std::string>{text::kLoadFailed});
    EXPECT_EQ(view.file_name, "");
    EXPECT_EQ(view.id_text, "");
    EXPECT_TRUE(view.shown.browse_enabled);
    EXPECT_FALSE(view.shown.update_enabled);
}

INSTANTIATE_TEST_SUITE_P(Table, DialogLoadFailure, ::testing::ValuesIn(kLoadFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, AGoodLoadOverwritesTypedText) {
    open();
    view.file_name = "typed";
    view.file_choices.push_back("/images/fw.BIN");
    core.on_browse_requested();
    EXPECT_EQ(view.file_name, "/images/fw.BIN");
}

// --- the Update button and the step timer -----------------------------------

TEST_F(DialogTest, UpdateClickDisablesButtonsResetsDisplayAndArmsTimer) {
    open_with_image();
    view.journal.clear();
    library.calls.clear();
    core.on_update_requested();

    // The buttons go off before the timer is armed, so no step can be pending while they can still
    // be clicked.
    EXPECT_EQ(view.journal, (std::vector<std::string>{"browse off", "update off", "arm"}));
    EXPECT_TRUE(library.calls.empty()) << "the first call waits for the first timer event";
    EXPECT_EQ(core.sequencer_state(), S::EnterAndErase);
    // The helper leaves the timer unarmed, so the lambda sets the flag: after the click the first
    // step is pending, with the erase bar at 10.
    expect_display(view.shown, [] {
        auto s = display({10, 0, 0}, false, false);
        s.timer_armed = true;
        return s;
    }());
}

// Covers a timer event that arrives with no run under way: the core kills the timer and touches
// neither the library nor the display.
TEST_F(DialogTest, StepTimerInIdleOnlyKillsTheTimer) {
    open_with_image();
    const DialogSnapshot before = view.shown;
    library.calls.clear();
    view.journal.clear();
    core.on_step_timer();
    EXPECT_EQ(view.journal, std::vector<std::string>{"kill"});
    EXPECT_TRUE(library.calls.empty());
    expect_display(view.shown, before);
}

TEST_F(DialogTest, EveryStepKillsFirstAndReArmsLast) {
    open_with_image();
    // Ticked so that the loop below passes through the verify steps as well as the programming
    // steps.
    view.check_ticked = true;
    core.on_update_requested();
    // Stops short of Finishing because that step ends the run and must not arm the timer again,
    // which the lines after the loop check.
    while (core.sequencer_state() != S::Finishing) {
        view.journal.clear();
        const auto calls_before = library.calls.size();
        core.on_step_timer();
        ASSERT_FALSE(view.journal.empty());
        EXPECT_EQ(view.journal.front(), "kill");
        EXPECT_EQ(view.journal.back(), "arm");
        EXPECT_EQ(std::count(view.journal.begin(), view.journal.end(), "arm"), 1);
        EXPECT_LE(library.calls.size() - calls_before, 2u) << "one call, or one call and one progress query";
        EXPECT_FALSE(view.shown.browse_enabled);
        EXPECT_FALSE(view.shown.update_enabled);
    }
    view.journal.clear();
    core.on_step_timer();
    EXPECT_EQ(std::count(view.journal.begin(), view.journal.end(), "arm"), 0);
}

TEST_F(DialogTest, FullRunWithVerifyShowsEveryPercentAndEnds) {
    open_with_image();
    view.check_ticked = true;
    core.on_update_requested();
    run_timer();

    EXPECT_EQ(view.messages, std::vector<std::string>{text::kUpdateFinished});
    ASSERT_EQ(view.at_message.size(), 1u);
    EXPECT_FALSE(view.at_message[0].browse_enabled) << "buttons stay disabled until the message is acknowledged";
    EXPECT_FALSE(view.at_message[0].update_enabled);
    expect_display(view.shown, display({100, 100, 100}, true, true));
    // The history is not cleared after opening, so the list starting at 10% also shows that
    // opening the dialog writes no percent text for this bar.
    EXPECT_EQ(view.percent_history[0], (std::vector<std::string>{"10%", "30%", "60%", "80%", "100%"}));
    // With three blocks the fake reports 1/3 as 33 and 2/3 as 66, both truncated, and then 100
    // once the pass is through.
    EXPECT_EQ(view.percent_history[1], (std::vector<std::string>{"0%", "33%", "66%", "100%"}));
    EXPECT_EQ(view.percent_history[2], (std::vector<std::string>{"0%", "33%", "66%", "100%"}));
    EXPECT_EQ(core.sequencer_state(), S::Idle);
    EXPECT_EQ(library.count("MCU_Update_Disconnect"), 0) << "the utility stays connected after a run";
}

TEST_F(DialogTest, RunWithoutVerifyLeavesCheckBarAtZero) {
    open_with_image();
    // The option is left as opening set it, unticked, so the run goes from the programming pass to
    // the finish without a verify pass.
    core.on_update_requested();
    run_timer();
    EXPECT_EQ(view.messages, std::vector<std::string>{text::kUpdateFinished});
    expect_display(view.shown, display({100, 100, 0}, true, true));
    EXPECT_EQ(library.count("MCU_Update_Check_Start"), 0);
}

TEST_F(DialogTest, TickingTheOptionDuringTheProgrammingPassBringsTheVerifyPass) {
    open_with_image();
    core.on_update_requested();
    // At this point the update pass is set up but no block has been sent.
    run_until(S::Updating);
    core.on_step_timer();  // first block, pass unfinished
    // Ticked after the run has begun, so the verify pass comes about only if the core reads the
    // option later than the click on Update.
    view.check_ticked = true;
    run_timer();
    EXPECT_EQ(library.count("MCU_Update_DoCheck"), library.blocks);
    expect_display(view.shown, display({100, 100, 100}, true, true));
}

// Every failing call: its message, and the display as the failure left it.
struct DialogFailureCase {
    const char* name;
    Call call;
    // Results for successive calls: a leading 1 lets a block through and the last value is the
    // failure. {1, -21} therefore fails the second block.
    std::deque<std::int32_t> script;
    const char* message;
    std::array<int, 3> bars;  // erase, update, check after the failure
};

// The bars show the progress made before the failure: with three blocks, a failure in the second
// leaves 33 and one in the third leaves 66. A failure in the erase step leaves the erase bar at
// 30, and one in starting the update leaves it at 80.
const DialogFailureCase kDialogFailures[] = {
    {"EnterAndErase", Export::EnterUpdateModeAndEraseFlash, {-1}, text::kEnterAndEraseFailed, {30, 0, 0}},
    {"StartUpdate", Export::Start, {-1}, text::kStartUpdateFailed, {80, 0, 0}},
    {"FirstBlock", Export::DoUpdate, {-23}, text::kUpdateFailed, {100, 0, 0}},
    {"SecondBlock", Export::DoUpdate, {1, -21}, text::kUpdateFailed, {100, 33, 0}},
    {"CheckStart", Export::Check_Start, {-1}, text::kCheckFailed, {100, 100, 0}},
    {"FirstVerifyBlock", Export::DoCheck, {-25}, text::kCheckFailed, {100, 100, 0}},
    {"ThirdVerifyBlock", Export::DoCheck, {1, 1, -23}, text::kCheckFailed, {100, 100, 66}},
    {"Finish", Export::Finish, {-3}, text::kFinishFailed, {100, 100, 100}},
    {"Reboot", Export::Reboot, {0}, text::kRebootFailed, {100, 100, 100}},
};

class DialogFailure : public DialogTest, public ::testing::WithParamInterface<DialogFailureCase> {};

TEST_P(DialogFailure, ShowsItsMessageAndLeavesTheDisplay) {
    const DialogFailureCase& c = GetParam();
    open_with_image();
    library.calls.clear();  // the run's calls from here on
    // Needed for the verify rows, whose calls are not made in a run without the option.
    view.check_ticked = true;
    library.scripted[c.call] = c.script;
    core.on_update_requested();
    run_timer();

    EXPECT_EQ(view.messages, std::vector<std::string>{c.message});
    ASSERT_EQ(view.at_message.size(), 1u);
    // While the message is open: display as the failure left it, buttons
    // still disabled, no step pending.
    auto during = display(c.bars, false, false);
    expect_display(view.at_message[0], during);
    // Once the message is acknowledged the buttons come back, while the bars stay where the
    // failure left them.
    expect_display(view.shown, display(c.bars, true, true));
    EXPECT_EQ(core.sequencer_state(), S::Idle);
    // No retry and no clean-up: the failing call is the run's last.
    EXPECT_EQ(library.calls.back(), call_name(c.call));
    // One call for each scripted value: {1, 1, -23} means exactly three DoCheck calls, so a
    // repeated call after the failure would show up here.
    EXPECT_EQ(library.count(call_name(c.call)), static_cast<int>(c.script.size()));
    // The Finish and Reboot rows are left out because their runs do get that far.
    if (c.call != Export::Finish && c.call != Export::Reboot) {
        EXPECT_EQ(library.count("MCU_Update_Finish"), 0);
        EXPECT_EQ(library.count("MCU_Update_Reboot"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DialogFailure, ::testing::ValuesIn(kDialogFailures),
                         [](const auto& info) { return std::string(info.param.name); });

struct FinalCase {
    const char* name;
    std::int32_t finish;
    std::int32_t reboot;
    bool reboot_called;
    const char* message;
};

// 1 is the one result that counts as success in this table: a finish of 0 and a reboot of 2 fail
// like the negative codes. Where finish fails, the reboot is scripted to succeed, so its absence
// is due to the finish result.
const FinalCase kFinalCases[] = {
    {"BothSucceed", 1, 1, true, text::kUpdateFinished},        {"RebootFails", 1, 0, true, text::kRebootFailed},
    {"RebootOddResult", 1, 2, true, text::kRebootFailed},      {"FinishNoImage", -3, 1, false, text::kFinishFailed},
    {"FinishCommandFails", -1, 1, false, text::kFinishFailed}, {"FinishStatusFails", -2, 1, false, text::kFinishFailed},
    {"FinishOddResult", 0, 1, false, text::kFinishFailed},
};

class DialogFinal : public DialogTest, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(DialogFinal, MessageChosenByFinishAndReboot) {
    const FinalCase& c = GetParam();
    open_with_image();
    library.scripted[Export::Finish] = {c.finish};
    library.scripted[Export::Reboot] = {c.reboot};
    core.on_update_requested();
    run_timer();
    EXPECT_EQ(view.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(library.count("MCU_Update_Reboot"), c.reboot_called ? 1 : 0);
    EXPECT_EQ(library.calls.back(), c.reboot_called ? "MCU_Update_Reboot" : "MCU_Update_Finish");
    // The display is the same in all rows, as both passes are over by then. The check bar stays at
    // 0 because the option is not ticked.
    expect_display(view.shown, display({100, 100, 0}, true, true));
}

INSTANTIATE_TEST_SUITE_P(Table, DialogFinal, ::testing::ValuesIn(kFinalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogTest, NextRunAfterAFailureStartsOverWithoutANewLoad) {
    open_with_image();
    // A single queued failure, used up by the first run, so the erase step of the second run does
    // its normal work.
    library.scripted[Export::EnterUpdateModeAndEraseFlash] = {-21};
    core.on_update_requested();
    run_timer();
    ASSERT_EQ(view.shown.percent[0], "30%");

    library.calls.clear();
    core.on_update_requested();
    // The click itself resets the bar from the 30% of the failed run, before any timer event.
    EXPECT_EQ(view.shown.percent[0], "10%");
    EXPECT_EQ(core.sequencer_state(), S::EnterAndErase);
    run_timer();
    EXPECT_EQ(library.calls.front(), "MCU_Update_EnterUpdateModeAndEraseFlash");
    EXPECT_EQ(library.count("MCU_Update_LoadBinFile"), 0);
    // The first run's failure message is still in the list, so the last entry is the one to look
    // at.
    EXPECT_EQ(view.messages.back(), text::kUpdateFinished);
}

TEST_F(DialogTest, AfterARunTheOperatorCanLoadAnotherImage) {
    open_with_image();
    core.on_update_requested();
    run_timer();
    view.file_choices.push_back("/images/next.BIN");
    // Changed before the second load, so the new ID on show must come from that load and not from
    // the first one.
    library.load_id = "KR442B02";
    core.on_browse_requested();
    EXPECT_EQ(view.file_name, "/images/next.BIN");
    EXPECT_EQ(view.id_text, "KR442B02");
    EXPECT_TRUE(view.shown.update_enabled);
}

// --- the About box ------------------------------------------------------------

// The box is modal; a run under way waits for its next timer event.
TEST_F(DialogTest, AboutRequestRunsTheAboutBoxAndLeavesARunAlone) {
    open_with_image();
    core.on_update_requested();
    run_until(S::Updating);
    // Taken while the run waits for its next step, so the comparison at the end also requires the
    // timer to be still armed.
    const DialogSnapshot before = view.shown;
    library.calls.clear();
    view.journal.clear();
    core.on_about_requested();
    EXPECT_EQ(view.about_runs, 1);
    // The fake view counts the About box without journalling it, so an empty journal means that no
    // button or timer call was made.
    EXPECT_TRUE(view.journal.empty());
    EXPECT_TRUE(library.calls.empty());
    EXPECT_EQ(core.sequencer_state(), S::Updating);
    expect_display(view.shown, before);
}

// --- closing ------------------------------------------------------------------

TEST_F(DialogTest, ClosingDisconnectsAndClearsEvenWithoutConnection) {
    // Even after a failed connection, closing calls disconnect exactly once and leaves both
    // buttons off.
    library.connect_result = -1;
    open();
    core.on_dialog_closed();
    EXPECT_EQ(library.count("MCU_Update_Disconnect"), 1);
    EXPECT_FALSE(view.shown.browse_enabled);
    EXPECT_FALSE(view.shown.update_enabled);
    EXPECT_EQ(view.file_name, "");
    EXPECT_EQ(view.id_text, "");
}

TEST_F(DialogTest, ClosingMidRunStopsSilently) {
    open_with_image();
    core.on_update_requested();
    run_until(S::Updating);
    // The image loaded well and the run has not ended, so closing must add no message to whatever
    // was there before.
    const auto messages = view.messages.size();
    core.on_dialog_closed();
    EXPECT_EQ(library.calls.back(), "MCU_Update_Disconnect");
    // The timer was armed for the next block, and closing has to kill it so that no further step
    // is triggered.
    EXPECT_FALSE(view.shown.timer_armed);
    EXPECT_EQ(view.messages.size(), messages);
    EXPECT_EQ(view.file_name, "");
    EXPECT_EQ(view.id_text, "");

    // A timer event that was already queued finds nothing to do.
    library.calls.clear();
    core.on_step_timer();
    EXPECT_TRUE(library.calls.empty());
}

}  // namespace
}  // namespace krm::utility::testing
