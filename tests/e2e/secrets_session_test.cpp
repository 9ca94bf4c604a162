// A session's unlock key and finish pattern from key files: what Unlock and
// FinishUpdate send is what the files hold, and a file that others may
// change stops the connect before any port is opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "memory_board.h"
#include "memory_port.h"
#include "krm4420/session.h"

namespace krm::test {
namespace {

constexpr std::array<std::uint8_t, 6> kBoardKey{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA};
// The same six bytes as kBoardKey, written with spaces and a final newline, so the tests also show
// that the reader accepts both.
constexpr char kBoardKeyText[] = "10 32 54 76 98 BA\n";
constexpr std::array<std::uint8_t, 16> kBoardPattern{0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                                                     0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
// Sixteen bytes as 32 hex digits without separators, the other accepted way of writing them.
constexpr char kBoardPatternText[] = "F0E1D2C3B4A5968778695A4B3C2D1E0F\n";

// The device's status bytes, widened to the type the commands return so that they compare
// directly.
constexpr std::int32_t kBadKey = devsim::kStatusBadKey;
constexpr std::int32_t kNotAllowed = devsim::kStatusNotAllowed;

// Sets the two file variables for the life of the object; null unsets.
class FileVariables {
public:
    FileVariables(const std::string& key_file, const std::string& pattern_file) {
        set("KRM4420_UNLOCK_KEY_FILE", key_file);
        set("KRM4420_FINISH_PATTERN_FILE", pattern_file);
    }
    // The variables are unset, not put back to what they were, so two of these objects must not be
    // alive at once.
    ~FileVariables() {
        ::unsetenv("KRM4420_UNLOCK_KEY_FILE");
        ::unsetenv("KRM4420_FINISH_PATTERN_FILE");
    }
    // A copy would unset the variables when it died, while the first object still counted on them.
    FileVariables(const FileVariables&) = delete;
    FileVariables& operator=(const FileVariables&) = delete;

private:
    static void set(const char* name, const std::string& value) {
        // An empty name removes the variable instead of setting it to an empty value, so a value
        // inherited from the environment can't slip into the test.
        if (value.empty()) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value.c_str(), 1);
        }
    }
};

// Writes the text, then sets the mode with chmod, because the process's umask may strip the group
// and other write bits from a newly created file, and the refusal tests need them. Calling it
// again with the same name replaces the content under the same path.
std::string secret_file(const TempDir& dir, const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir.write(name, Bytes(text.begin(), text.end()));
    ::chmod(path.c_str(), mode);
    return path;
}

// The device starts in update mode, so Unlock can be sent at once, and it expects a key and
// pattern other than the built-in ones. Success therefore shows that the files were used.
dev::Options board_with_its_own_secrets() {
    dev::Options o = update_mode();
    o.unlock_key = kBoardKey;
    o.finish_pattern = kBoardPattern;
    return o;
}

// Where the session gets its key: no file at all, the environment variable, or set_secret_files().
enum class KeyFrom { Build, Variable, Program };

struct Case {
    const char* name;
    KeyFrom key;
    // When false the variable stays unset and the built-in pattern is sent.
    bool pattern_file;
    std::int32_t unlock, finish;  // the device's status bytes
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Status 1 is success. With the wrong key the device stays locked, so FinishUpdate gets
// kNotAllowed although its pattern is right. With the right key and the wrong pattern, Unlock
// gives 1 and FinishUpdate gives kBadKey, the status the device also uses for a bad pattern.
const Case kCases[] = {
    {"BoardsKeyAndPatternFromFiles", KeyFrom::Variable, true, 1, 1},
    {"KeyFileTheProgramNames", KeyFrom::Program, true, 1, 1},
    {"TheBuildsKeyIsNotTheBoards", KeyFrom::Build, true, kBadKey, kNotAllowed},
    {"TheBuildsPatternIsNotTheBoards", KeyFrom::Variable, false, 1, kBadKey},
};

class KeyFiles : public testing::TestWithParam<Case> {};

TEST_P(KeyFiles, WhatTheFilesHoldIsWhatIsSent) {
    const Case& c = GetParam();
    const TempDir dir;
    const std::string key = secret_file(dir, "key", kBoardKeyText, 0600);
    // This has to outlive the commands below, as they read the files again when they are sent. The
    // pattern file is read-only, 0400, which is accepted just like 0600.
    const FileVariables env(c.key == KeyFrom::Variable ? key : "",
                            c.pattern_file ? secret_file(dir, "pattern", kBoardPatternText, 0400) : "");
    MemoryBoard board;
    // Set before the connect, which already checks the files.
    if (c.key == KeyFrom::Program) board.session().set_secret_files({key, "", std::nullopt});
    board.connect(board_with_its_own_secrets());
    const secrets::LoadedSecrets now = board.session().secrets_now();
    // Asserted because the next check looks inside the optional; on failure the refusal text says
    // why it is empty.
    ASSERT_TRUE(now.secrets) << now.refusal;
    EXPECT_EQ(now.secrets->key_source,
              c.key == KeyFrom::Build ? secrets::KeySource::BuiltIn : secrets::KeySource::File);
    // Unlock must come first: the device takes FinishUpdate only once it is unlocked.
    EXPECT_EQ(board.commands().unlock(), c.unlock);
    EXPECT_EQ(board.commands().finish_update(), c.finish);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyFiles, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Unlock and FinishUpdate read the files as they are called, as they read
// the environment: a key file mended since the connect is heard; one that
// has become writable by others since is refused there, and nothing is sent.
TEST(KeyFilesRead, AsTheCommandIsSent) {
    const TempDir dir;
    const std::string key = secret_file(dir, "key", "000000000000\n", 0600);
    const FileVariables env(key, "");
    MemoryBoard board;
    board.connect(board_with_its_own_secrets());
    // This refusal is the device's own status, so the command did go out, unlike the refusal by
    // the library further down.
    EXPECT_EQ(board.commands().unlock(), kBadKey);

    // The path stays the same, so the variable needn't be set again and the session isn't
    // reconnected.
    secret_file(dir, "key", kBoardKeyText, 0600);
    EXPECT_EQ(board.commands().unlock(), 1) << "the key file as it is now";

    ::chmod(key.c_str(), 0666);
    // The baseline is read just before the Unlock that must not be sent.
    const std::uint64_t requests = board.device().counters().requests;
    EXPECT_EQ(board.commands().unlock(), protocol::kCommandSecretRefused);
    // The refusal is recorded as the last transaction too, even though nothing reached the line.
    EXPECT_EQ(board.commands().last_transaction().result, protocol::kCommandSecretRefused);
    // Answers come in order: once the mode query's has come, the device has
    // seen everything sent before it.
    std::int32_t mode = 0;
    ASSERT_EQ(board.commands().get_mode(&mode), 1);
    // The mode query accounts for the one extra request: with 2 before, the count must now be 3,
    // and 4 would mean that the Unlock was sent.
    EXPECT_EQ(board.device().counters().requests, requests + 1) << "the refused Unlock went out";
}

// An opener that counts what it is asked to open.
class CountingOpener final : public platform::PortOpener {
public:
    // The counter belongs to the test and is held by reference, because the opener itself is moved
    // into the session; it must outlive that session.
    explicit CountingOpener(int& opens) : opens_(opens) {}
    std::unique_ptr<platform::SerialPort> open(const std::string& name, platform::PortError& error) override {
        // Counted before the attempt, so an open that fails is counted as well.
        ++opens_;
        return inner_.open(name, error);
    }
    platform::MemoryPortOpener& inner() { return inner_; }

private:
    int& opens_;
    platform::MemoryPortOpener inner_;
};

TEST(KeyFilesRefused, BeforeAnyPortIsOpenedWithTheReason) {
    const TempDir dir;
    // The three rows cover a file writable by its group, one writable by others, and one whose
    // mode is fine but whose key is a digit short. The words are the part of the message that must
    // name the file or the reason.
    struct Refusal {
        std::string key_file, pattern_file;
        std::string words;
    } refusals[] = {
        {secret_file(dir, "group-key", kBoardKeyText, 0660), "",
         "the unlock key file (KRM4420_UNLOCK_KEY_FILE) is refused: "},
        {"", secret_file(dir, "world-pattern", kBoardPatternText, 0666),
         "the finish pattern file (KRM4420_FINISH_PATTERN_FILE) is refused: "},
        {secret_file(dir, "short-key", "1032547698B\n", 0600), "", "11 hex digits where 12 are needed"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.words);
        // Made anew in each round, so the file of one row is not still set in the next.
        const FileVariables env(r.key_file, r.pattern_file);
        int opens = 0;
        auto opener = std::make_unique<CountingOpener>(opens);
        // The port exists and could be opened, so the error has to come from the file. It must be
        // added before the opener is moved away.
        opener->inner().add("board");
        Session session(std::move(opener), short_session_timings());
        const std::optional<Error> refused = session.connect("board");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->step, Step::Connect);
        EXPECT_EQ(refused->cause, Cause::File);
        // The export code is the same as for a port that won't open; the cause, File, is what
        // tells the two apart.
        EXPECT_EQ(refused->export_code, MCU_UPDATE_CONNECT_PORT_FAILED);
        EXPECT_EQ(refused->message.find("1032547698"), std::string::npos) << "the key in an error: " << refused->message;
        EXPECT_EQ(opens, 0) << "a port was opened";
        const std::string& why = session.connect_error().message;
        EXPECT_NE(why.find(r.words), std::string::npos) << why;
        EXPECT_EQ(why.find("1032547698"), std::string::npos) << "the key in an error text: " << why;
        EXPECT_EQ(why.find("F0E1D2C3"), std::string::npos) << "the pattern in an error text: " << why;
    }
}

// A connect that is refused its key file lets go of the port it held.
TEST(KeyFilesRefused, TheOldConnectionIsClosedAllTheSame) {
    const TempDir dir;
    MemoryBoard board;
    // Connected before the variable is set, so this first connect doesn't meet the refused file.
    board.connect(board_with_its_own_secrets());
    // Without an open line to start from, the last check would prove nothing.
    ASSERT_TRUE(board.line().is_open());
    // Mode 0602 lets others write though the group can't, so that bit alone is enough for the
    // refusal.
    const FileVariables env(secret_file(dir, "key", kBoardKeyText, 0602), "");
    const std::optional<Error> refused = board.session().connect("board1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->export_code, MCU_UPDATE_CONNECT_PORT_FAILED);
    EXPECT_FALSE(board.session().connected());
    // Both sides are checked: the session's own view, and the line itself, which would stay open
    // if the session merely forgot it.
    EXPECT_FALSE(board.line().is_open());
}

}  // namespace
}  // namespace krm::test
