// The real dialog offscreen, over the real shared library, against the
// simulated device on a pty: whole updates, bad files and bad devices, as the
// operator sees them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "device.h"
#include "exports_steps.h"
#include "file_dialog_operator.h"
#include "main_dialog.h"
#include "scripted_prompts.h"
#include "test_image.h"
#include "utility_texts.h"

namespace krm::utility::testing {
namespace {

namespace dev = krm::devsim;
using Clock = std::chrono::steady_clock;
using krm::test::Bytes;

// Googletest finds PrintTo through the namespace of its argument, so a failing parameterised test
// shows the case's name instead of a dump of its bytes. The constraint keeps this overload away
// from types without a name member, which go on using the default printer.
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The real library, with the time spent in each call noted.
class TimedLibrary final : public UpdateLibrary {
public:
    struct Interval {
        Clock::time_point begin, end;
    };
    std::vector<Interval> calls;

    // Runs one library call and records when it began and ended. The interval is stored by a
    // destructor that runs after f() has produced its result, so one body serves both the calls
    // that return a code and those that return nothing, and an interval is kept even if f() leaves
    // by an exception.
    template <typename F>
    auto timed(F&& f) {
        const auto begin = Clock::now();
        struct Note {
            TimedLibrary& self;
            Clock::time_point begin;
            ~Note() { self.calls.push_back({begin, Clock::now()}); }
        } note{*this, begin};
        return f();
    }

    void get_dll_version(std::int32_t* major, std::int32_t* minor) override {
        timed([&] { real_.get_dll_version(major, minor); });
    }
    std::int32_t connect() override {
        return timed([&] { return real_.connect(); });
    }
    void disconnect() override {
        timed([&] { real_.disconnect(); });
    }
    std::int32_t load_bin_file(const char* path, char* id, std::uint32_t capacity) override {
        return timed([&] { return real_.load_bin_file(path, id, capacity); });
    }
    std::int32_t enter_update_mode_and_erase_flash() override {
        return timed([&] { return real_.enter_update_mode_and_erase_flash(); });
    }
    std::int32_t start() override {
        return timed([&] { return real_.start(); });
    }
    std::int32_t do_update() override {
        return timed([&] { return real_.do_update(); });
    }
    std::int32_t is_update_finish(std::int32_t* percent) override {
        return timed([&] { return real_.is_update_finish(percent); });
    }
    std::int32_t check_start() override {
        return timed([&] { return real_.check_start(); });
    }
    std::int32_t do_check() override {
        return timed([&] { return real_.do_check(); });
    }
    std::int32_t is_check_finish(std::int32_t* percent) override {
        return timed([&] { return real_.is_check_finish(percent); });
    }
    std::int32_t finish() override {
        return timed([&] { return real_.finish(); });
    }
    std::int32_t reboot() override {
        return timed([&] { return real_.reboot(); });
    }

    // Time within [from, to] spent inside library calls.
    Clock::duration time_in_calls(Clock::time_point from, Clock::time_point to) const {
        // Each call is clipped to the window before it is added. With a window from 10 to 20 ms, a
        // call from 5 to 12 ms adds 2 ms, and a call from 25 to 30 ms gives an end before its
        // begin and adds nothing. Intervals are summed without merging, which is right as long as
        // calls follow one another.
        Clock::duration total{};
        for (const Interval& call : calls) {
            const auto begin = std::max(call.begin, from);
            const auto end = std::min(call.end, to);
            if (end > begin) total += end - begin;
        }
        return total;
    }

private:
    ExportsSteps real_;
};

// Watches the dialog from the event loop: what the percent texts show between
// steps, and how long the loop is kept from running.
class LoopWatcher {
public:
    // The order of the names fixes the index used everywhere else: seen[0] is the erase text,
    // seen[1] the update text and seen[2] the check text. The labels belong to the dialog, so the
    // watcher must not tick once the dialog has been destroyed.
    explicit LoopWatcher(QWidget& dialog) {
        for (const char* name : {"erasePercent", "updatePercent", "checkPercent"}) {
            labels_.push_back(dialog.findChild<QLabel*>(QString::fromLatin1(name)));
        }
        seen.resize(labels_.size());
        // A zero interval makes the timer fire on each turn of the event loop, so the distance
        // between two ticks is the time the loop was kept busy.
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    // Only the ticks start afresh. The texts in seen stay, so a second run with the same watcher
    // would add to those of the first.
    void start() {
        ticks.clear();
        timer_.start();
    }
    void stop() { timer_.stop(); }

    std::vector<std::vector<QString>> seen;  // distinct texts of each percent label, in order
    std::vector<Clock::time_point> ticks;

private:
    void tick() {
        ticks.push_back(Clock::now());
        for (std::size_t i = 0; i < labels_.size(); ++i) {
            const QString text = labels_[i]->text();
            // A text is compared only with the last one stored, not with all earlier ones. A
            // display that went 30%, 60%, 30% is therefore kept as three entries, and a check for
            // rising order can catch the step back.
            if (seen[i].empty() || seen[i].back() != text) seen[i].push_back(text);
        }
    }

    std::vector<QLabel*> labels_;
    QTimer timer_;
};

// Turns "30%" into 30 by cutting the last character. A text without the percent sign marks the
// test as failed but does not stop it, and one that is not a number becomes 0.
std::vector<int> percents(const std::vector<QString>& texts) {
    std::vector<int> values;
    for (const QString& text : texts) {
        EXPECT_TRUE(text.endsWith(QLatin1Char('%'))) << text.toStdString();
        values.push_back(text.chopped(1).toInt());
    }
    return values;
}

class DialogEndToEnd : public ::testing::Test {
protected:
    // The dialog has to go first, while the simulated device still holds its end of the pty. The
    // port variable is cleared last so that the next test does not inherit the path of a device
    // that no longer exists.
    void TearDown() override {
        dialog.reset();  // disconnects the library
        device.reset();
        ::unsetenv("KRM4420_MCU_PORT");
    }

    // The order matters: the dialog connects while it is being constructed, so the device must be
    // running and the variable must name its pty before open_dialog() is called.
    void open(dev::Options options) {
        options.initial_mode = 1;  // spares the 5 s switch into update mode
        device = std::make_unique<dev::Device>(std::move(options));
        ::setenv("KRM4420_MCU_PORT", device->slave_path().c_str(), 1);
        open_dialog();
    }
    // Kept apart from open() for the test that wants a dialog without any device. The watcher
    // comes last because it looks up the labels of a finished dialog.
    void open_dialog() {
        dialog = std::make_unique<qt::CKRM4420_MCU_Update_UtilityDlg>(library, prompts);
        dialog->show();
        watcher = std::make_unique<LoopWatcher>(*dialog);
    }
    template <typename W>
    W* control(const char* name) {
        return dialog->findChild<W*>(QString::fromLatin1(name));
    }
    // The path is queued before the click because the click handler asks for a file at once. When
    // browse() returns, the load has been tried and any message about it is already in
    // prompts.messages.
    void browse(const std::string& path) {
        prompts.files.push_back(QString::fromStdString(path));
        QTest::mouseClick(control<QPushButton>("browseButton"), Qt::LeftButton);
    }
    // Runs an update from the Update button to its last message.
    void run_update(bool verify) {
        control<QCheckBox>("checkOption")->setChecked(verify);
        // Counting the earlier messages first means that only a new one ends the wait below, not
        // something left over from loading the file.
        const std::size_t messages = prompts.messages.size();
        // The watcher starts before the click, but its timer can fire only when the loop runs
        // again, so the first text it stores is the one the click handler left behind.
        watcher->start();
        run_started = Clock::now();
        QTest::mouseClick(control<QPushButton>("updateButton"), Qt::LeftButton);
        // A failed ASSERT leaves only this helper; the calling test carries on with its own
        // checks.
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompts.messages.size() > messages; }, 120000));
        run_ended = Clock::now();
        // One more turn of the loop, so the watcher sees the final display.
        ASSERT_TRUE(QTest::qWaitFor([&] { return watcher->ticks.back() > run_ended; }, 1000));
        watcher->stop();
    }
    // The longest time during the run that the event loop was kept from
    // running by anything but a library call.
    std::chrono::milliseconds longest_freeze_outside_calls() const {
        // Takes each pair of neighbouring ticks and subtracts the time spent in library calls
        // between them. A gap of 300 ms holding a 280 ms call counts as 20 ms. With fewer than two
        // ticks the result is zero.
        Clock::duration worst{};
        const auto& ticks = watcher->ticks;
        for (std::size_t i = 1; i < ticks.size(); ++i) {
            const auto gap = ticks[i] - ticks[i - 1];
            worst = std::max(worst, gap - library.time_in_calls(ticks[i - 1], ticks[i]));
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(worst);
    }

    krm::test::TempDir files;
    // The library and the prompts are declared before the dialog that is built over them, so they
    // are destroyed after it, even where TearDown has not already released the dialog.
    TimedLibrary library;
    ScriptedPrompts prompts;
    std::unique_ptr<dev::Device> device;
    std::unique_ptr<qt::CKRM4420_MCU_Update_UtilityDlg> dialog;
    std::unique_ptr<LoopWatcher> watcher;
    Clock::time_point run_started, run_ended;
};

// Frozen time that no library call explains: painting and the core's own
// work only.
constexpr std::chrono::milliseconds kFreezeMargin{250};

// 48 whole blocks and a short one.
constexpr std::size_t kImageSize = 0x10000 + 48 * 1024 + 100;

TEST_F(DialogEndToEnd, FullUpdateWithVerifyWritesTheImage) {
    open({});
    const Bytes image = krm::test::make_image(kImageSize, "KR442E2E");
    browse(files.write("fw.bin", image));
    ASSERT_TRUE(prompts.messages.empty()) << prompts.messages.front().toStdString();
    EXPECT_EQ(control<QLineEdit>("idBox")->text(), QStringLiteral("KR442E2E"));
    EXPECT_EQ(control<QLineEdit>("dllVersionBox")->text(), QStringLiteral("DLL ver : 1.0"));

    run_update(true);
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0], QStringLiteral("Update finished, system will restart after 3 sec."));

    // The device holds the application area and the ID block of the image.
    const Bytes flash = device->flash();
    // Stops the test here if the flash is shorter than the image, since the comparisons below
    // would otherwise read past its end.
    ASSERT_GE(flash.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin() + 0x10000, image.end(), flash.begin() + 0x10000));
    EXPECT_TRUE(std::equal(image.begin() + 0xFFE0, image.begin() + 0xFFF0, flash.begin() + 0xFFE0));
    EXPECT_TRUE(device->finished());
    EXPECT_EQ(device->counters().reboots, 1u);
    const auto requests = device->requests();
    // Counts valid requests with this command byte in the group where it belongs. The two
    // comparisons must agree: a memory read counts only outside the control group, any other
    // command only inside it, so the same byte in the wrong group is left out.
    const auto count = [&](std::uint8_t command) {
        return std::count_if(requests.begin(), requests.end(), [&](const dev::Request& r) {
            return r.valid && r.command == command &&
                   (r.group == dev::cmd::kControl) == (command != dev::cmd::kReadMemory);
        });
    };
    // The application area is 48 * 1024 + 100 bytes, which makes 48 full blocks and one of 100
    // bytes, hence 49 reads.
    EXPECT_EQ(count(dev::cmd::kReadMemory), 49) << "every block read back";

    // The percent texts rose step by step to 100%.
    const std::vector<int> erase = percents(watcher->seen[0]);
    const std::vector<int> update = percents(watcher->seen[1]);
    const std::vector<int> check = percents(watcher->seen[2]);
    for (const auto* values : {&erase, &update, &check}) {
        ASSERT_FALSE(values->empty());
        EXPECT_TRUE(std::is_sorted(values->begin(), values->end()));
        EXPECT_EQ(values->back(), 100);
    }
    // A lower bound and not an exact number, because the watcher sees only what is on display when
    // the loop gets a turn.
    EXPECT_GE(update.size(), 10u) << "the display follows the blocks";
    EXPECT_GE(check.size(), 10u);
    // The Update click shows 10% before the first step; the erase bar then
    // moves only through the sequencer's fixed values.
    EXPECT_EQ(erase.front(), 10);
    for (int value : erase) EXPECT_TRUE(value == 10 || value == 30 || value == 60 || value == 80 || value == 100);
    EXPECT_LE(longest_freeze_outside_calls(), kFreezeMargin);
    RecordProperty("update_texts_seen", static_cast<int>(update.size()));
    RecordProperty("check_texts_seen", static_cast<int>(check.size()));
    RecordProperty("loop_turns", static_cast<int>(watcher->ticks.size()));
    RecordProperty("longest_freeze_outside_calls_ms", static_cast<int>(longest_freeze_outside_calls().count()));
    // Idle again, ready for another run.
    EXPECT_TRUE(control<QPushButton>("updateButton")->isEnabled());
    EXPECT_TRUE(control<QPushButton>("browseButton")->isEnabled());
}

// With the option off, the run must go from writing straight to finishing. Every request the
// device received is examined, and the check text must still show its initial 0% at the end.
TEST_F(DialogEndToEnd, UpdateWithoutVerifyReadsNothingBack) {
    open({});
    browse(files.write("fw.bin", krm::test::make_image(0x10000 + 8 * 1024, "KR442E2E")));
    run_update(false);
    EXPECT_EQ(prompts.messages, std::vector<QString>{QString::fromLatin1(text::kUpdateFinished)});
    for (const auto& r : device->requests()) {
        EXPECT_FALSE(r.valid && r.group == dev::cmd::kQuery && r.command == dev::cmd::kReadMemory);
    }
    EXPECT_EQ(control<QLabel>("checkPercent")->text(), QStringLiteral("0%"));
    EXPECT_EQ(control<QLabel>("updatePercent")->text(), QStringLiteral("100%"));
}

TEST_F(DialogEndToEnd, NoDeviceOnThePort) {
    ::setenv("KRM4420_MCU_PORT", (files.path() / "no-such-tty").c_str(), 1);
    // Called directly, with the variable naming a path that was never created in the temporary
    // folder. Connecting fails inside the constructor, so the message is there without any click,
    // while the version box is filled all the same.
    open_dialog();
    EXPECT_EQ(prompts.messages, std::vector<QString>{QString::fromLatin1(text::kConnectFailed)});
    EXPECT_FALSE(control<QPushButton>("browseButton")->isEnabled());
    EXPECT_FALSE(control<QPushButton>("updateButton")->isEnabled());
    EXPECT_EQ(control<QLineEdit>("dllVersionBox")->text(), QStringLiteral("DLL ver : 1.0"));
}

// Files the operator may pick by mistake.
struct FileCase {
    const char* name;
    std::optional<Bytes> content;  // nothing: the path does not exist
    bool directory;
    const char* message;
    // True where the file could be loaded but its ID was refused, which closes the dialog; a file
    // that cannot be loaded leaves it open for another choice.
    bool dialog_ends;
};

// The last row is 100 bytes long and so ends far before the ID block at 0xFFE0. It counts as a
// wrong file, whereas an empty one already fails to load. The lower-case row shows that the ID is
// compared with regard to case.
const FileCase kFiles[] = {
    {"Missing", std::nullopt, false, text::kLoadFailed, false},
    {"Empty", Bytes{}, false, text::kLoadFailed, false},
    {"Directory", std::nullopt, true, text::kLoadFailed, false},
    {"OtherId", krm::test::make_image(0x10000 + 1024, "XX442E2E"), false, text::kNotCorrectFile, true},
    {"LowerCaseId", krm::test::make_image(0x10000 + 1024, "kr442e2e"), false, text::kNotCorrectFile, true},
    {"TooShortForAnId", Bytes(100, 0x11), false, text::kNotCorrectFile, true},
};

// DialogEndToEnd already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DialogEndToEndFile : public DialogEndToEnd, public ::testing::WithParamInterface<FileCase> {};

TEST_P(DialogEndToEndFile, ReachesTheOperatorAsItsMessage) {
    const FileCase& c = GetParam();
    open({});
    // As it stands this path names nothing, which is the Missing case; the next two lines put a
    // file or a folder there when the case asks for one.
    std::string path = (files.path() / "picked.BIN").string();
    if (c.content) path = files.write("picked.BIN", *c.content);
    if (c.directory) std::filesystem::create_directory(path);
    // The spy has to exist before the file is picked, because a refused ID ends the dialog within
    // the click.
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    browse(path);

    EXPECT_EQ(prompts.messages, std::vector<QString>{QString::fromLatin1(c.message)});
    EXPECT_EQ(finished.count(), c.dialog_ends ? 1 : 0);
    EXPECT_EQ(dialog->isVisible(), !c.dialog_ends);
    if (!c.dialog_ends) {
        EXPECT_TRUE(control<QPushButton>("browseButton")->isEnabled());
        EXPECT_FALSE(control<QPushButton>("updateButton")->isEnabled());
    }
}

// The case name becomes the end of the test's name, so it must be unique in the table and consist
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, DialogEndToEndFile, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// The operator types the name of a file that is not there into the
// program's own chooser: the chooser takes it, and the library's load is
// what refuses it.
TEST_F(DialogEndToEnd, ATypedNameThatDoesNotExistFailsToLoad) {
    open({});
    prompts.real_file_dialog = true;
    // Set up before the click, because the click returns only after the modal chooser has closed;
    // the checks below need no waiting for the same reason.
    FileDialogOperator operator_(QString::fromStdString(files.path().string()), QStringLiteral("missing.BIN"));
    QTest::mouseClick(control<QPushButton>("browseButton"), Qt::LeftButton);

    ASSERT_TRUE(operator_.typed());
    EXPECT_FALSE(operator_.refused()) << "the chooser kept the name for itself";
    EXPECT_EQ(prompts.messages, std::vector<QString>{QString::fromLatin1(text::kLoadFailed)});
    EXPECT_TRUE(control<QLineEdit>("fileNameBox")->text().isEmpty());
    EXPECT_TRUE(control<QPushButton>("browseButton")->isEnabled());
    EXPECT_FALSE(control<QPushButton>("updateButton")->isEnabled());
    EXPECT_TRUE(dialog->isVisible());
}

// Devices that stop answering or go away during a run.
struct DeviceCase {
    const char* name;
    dev::FaultKind kind;
    // Both are empty in the Silent case, which is not tied to one command; the other cases name a
    // group and a command together.
    std::optional<std::uint8_t> group, command;
    std::uint32_t nth;
    bool verify;
    const char* message;
    const char *erase, *update, *check;  // percent texts afterwards; null: anything below 100%
};

// The rows fail at ever later points of a run. Stages already passed show 100%, the one that broke
// stays where it was, and later ones still read 0%. The two cases that fail at the end run without
// verification, so their check text never moves.
const DeviceCase kDevices[] = {
    {"Silent", dev::FaultKind::Silent, std::nullopt, std::nullopt, 1, true, text::kEnterAndEraseFailed, "30%", "0%",
     "0%"},
    {"VanishesWhileWriting", dev::FaultKind::DropLine, dev::cmd::kControl, dev::cmd::kWriteMemory, 10, true,
     text::kUpdateFailed, "100%", nullptr, "0%"},
    {"VanishesWhileVerifying", dev::FaultKind::DropLine, dev::cmd::kQuery, dev::cmd::kReadMemory, 5, true,
     text::kCheckFailed, "100%", "100%", nullptr},
    {"VanishesAtFinish", dev::FaultKind::DropLine, dev::cmd::kControl, dev::cmd::kFinishUpdate, 1, false,
     text::kFinishFailed, "100%", "100%", "0%"},
    {"RebootUnanswered", dev::FaultKind::Silent, dev::cmd::kControl, dev::cmd::kReboot, 1, false, text::kRebootFailed,
     "100%", "100%", "0%"},
};

class DialogEndToEndDevice : public DialogEndToEnd, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DialogEndToEndDevice, FailsWithItsMessageAndTheWindowStaysAlive) {
    const DeviceCase& c = GetParam();
    dev::Fault fault;
    fault.kind = c.kind;
    fault.group = c.group;
    fault.command = c.command;
    fault.nth = c.nth;
    fault.count = 0;  // for good
    dev::Options options;
    options.faults = {fault};
    open(options);
    browse(files.write("fw.bin", krm::test::make_image(0x10000 + 16 * 1024, "KR442E2E")));
    // Makes sure that connecting and loading said nothing, so the single message expected after
    // the run can only come from the run itself.
    ASSERT_TRUE(prompts.messages.empty());

    run_update(c.verify);
    EXPECT_EQ(prompts.messages, std::vector<QString>{QString::fromLatin1(c.message)});
    const char* expected[] = {c.erase, c.update, c.check};
    const char* names[] = {"erasePercent", "updatePercent", "checkPercent"};
    for (int i = 0; i < 3; ++i) {
        const QString shown = control<QLabel>(names[i])->text();
        if (expected[i]) {
            EXPECT_EQ(shown, QString::fromLatin1(expected[i])) << names[i];
        } else {
            // A null expectation means that the stage was under way when the device went: some
            // blocks were done but not all, so 0 and 100 both fail.
            const int value = shown.chopped(1).toInt();
            EXPECT_GT(value, 0) << names[i];
            EXPECT_LT(value, 100) << names[i];
        }
    }
    EXPECT_TRUE(control<QPushButton>("updateButton")->isEnabled());
    EXPECT_TRUE(control<QPushButton>("browseButton")->isEnabled());
    // Waiting for a dead device happens inside library calls and is subtracted, so the same margin
    // holds here as in a run that succeeds.
    EXPECT_LE(longest_freeze_outside_calls(), kFreezeMargin);
}

INSTANTIATE_TEST_SUITE_P(Table, DialogEndToEndDevice, ::testing::ValuesIn(kDevices),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::utility::testing
