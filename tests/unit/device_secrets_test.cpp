// The unlock key and the finish pattern: hex as the environment and key
// files hold it, and which source wins.
#include "device_secrets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "scratch_dir.h"

#ifdef _WIN32
// The Windows C runtime spells these _putenv_s; an empty value removes the
// variable. _putenv_s changes the process's environment as well.
static int setenv(const char* name, const char* value, int) {
    // The third argument of the POSIX call, overwrite, has no counterpart here: _putenv_s always
    // replaces the value, which is what the callers below ask for by passing 1.
    return _putenv_s(name, value);
}
static int unsetenv(const char* name) {
    return _putenv_s(name, "");
}
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using krm::secrets::KeySource;
using krm::secrets::PatternSource;

// The length must match exactly: 11 and 13 digits are refused as well as a wrong character, and
// null is refused without being read.
TEST(ParseHex, AcceptsExactlyTheRightNumberOfDigits) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"0123456789ab", true},   {"ABCDEFabcdef", true},  {"0123456789a", false},
                 {"0123456789abc", false}, {"0123456789ag", false}, {"", false},
                 {nullptr, false}};
    for (const Case& c : cases) {
        // 0xEE is a marker that none of the texts would produce as a first byte. "0123456789ag"
        // goes wrong only at its last digit, so a parser that stored bytes as it went would
        // already have put 0x01 in out[0].
        std::uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(krm::secrets::parse_hex(c.text, out, 6), c.ok) << (c.text ? c.text : "(null)");
        if (!c.ok) {
            EXPECT_EQ(out[0], 0xEE) << "a refused value must leave the output alone";
        }
    }
    std::uint8_t out[6];
    // This text has exactly 12 characters, so its length passes and only the space can be the
    // cause of the refusal. Spaces are accepted by parse_hex_text, not by parse_hex.
    ASSERT_TRUE(krm::secrets::parse_hex("00ff10A5c3 7", out, 6) == false);
    ASSERT_TRUE(krm::secrets::parse_hex("00ff10A5c37e", out, 6));
    // The bytes picked cover lower-case, upper-case and mixed digits: "ff", "A5" and "7e".
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[3], 0xA5);
    EXPECT_EQ(out[5], 0x7E);
}

// A key file's text as people write it.
struct TextCase {
    const char* name;
    std::string text;
    const char* reason;  // words of the refusal, or null: accepted as A1B2C3D4E5F6
};

// Found by GoogleTest through the argument's type, so a failure shows the case's name instead of a
// dump of the struct.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

// The accepted rows all spell the same key, so one expected value serves them. The byte order mark
// is a literal of its own because a hex escape takes in every hex digit that follows: written
// together, "\xBF" would run on into "a1b2c3".
const TextCase kTextCases[] = {
    {"BareDigits", "a1b2c3d4e5f6", nullptr},
    {"UpperCase", "A1B2C3D4E5F6", nullptr},
    {"TrailingNewline", "a1b2c3d4e5f6\n", nullptr},
    {"WindowsLineEnd", "a1b2c3d4e5f6\r\n", nullptr},
    {"IndentedAndPadded", "  \ta1b2c3d4e5f6  \n\n", nullptr},
    {"BytesInGroups", "a1 b2 c3\nd4 e5 f6\n", nullptr},
    {"NotepadByteOrderMark",
     "\xEF\xBB\xBF"
     "a1b2c3d4e5f6\r\n",
     nullptr},
    {"Empty", "", "0 hex digits where 12 are needed"},
    {"OnlyWhiteSpace", " \n\t\r\n", "0 hex digits where 12 are needed"},
    {"OneDigitShort", "a1b2c3d4e5f\n", "11 hex digits where 12 are needed"},
    {"OneDigitLong", "a1b2c3d4e5f67\n", "13 hex digits where 12 are needed"},
    {"PatternInTheKeyFile", "4B524D3434323046494E495348454421\n", "32 hex digits where 12 are needed"},
    {"NotHex", "a1b2c3d4e5fg\n", "neither a hex digit nor white space"},
    {"CPrefix", "0xa1b2c3d4e5f6", "neither a hex digit nor white space"},
    {"Comment", "a1b2c3d4e5f6 # lab board\n", "neither a hex digit nor white space"},
    {"ByteOrderMarkNotAtTheStart",
     "a1b2c3\xEF\xBB\xBF"
     "d4e5f6",
     "neither a hex digit nor white space"},
};

// Adds nothing to the base class; it only gives the table a suite name to be instantiated under.
class KeyFileText : public testing::TestWithParam<TextCase> {};

TEST_P(KeyFileText, ParsesOrRefusesWithoutQuotingTheText) {
    const TextCase& c = GetParam();
    std::array<std::uint8_t, 6> key{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // The result is the reason for a refusal, and an empty string means the key was accepted and
    // written.
    const std::string why = krm::secrets::parse_hex_text(c.text, key.data(), key.size());
    if (c.reason == nullptr) {
        EXPECT_EQ(why, "");
        EXPECT_EQ(key, (std::array<std::uint8_t, 6>{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    } else {
        // Only part of the message is matched, so its other wording can change without touching
        // the table.
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(key[0], 0xEE) << "a refused text must leave the output alone";
        // These two strings are how the longer refused texts begin. A key file holds a secret, and
        // the reason may end up in a log or on a screen, so it may give the count of digits but
        // not the digits.
        EXPECT_EQ(why.find("a1b2c3"), std::string::npos) << "the reason quotes the file: " << why;
        EXPECT_EQ(why.find("4B524D"), std::string::npos) << "the reason quotes the file: " << why;
    }
}

// The case names become parts of test names, so they must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Table, KeyFileText, testing::ValuesIn(kTextCases),
                         [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Where the key and the pattern come from.

using krm::test::ScratchDir;

// A file only its owner may write, whatever the umask.
std::string private_file(const ScratchDir& dir, const std::string& name, const std::string& text) {
    const std::string p = dir.write(name, text);
    // fs::permissions replaces the whole mode by default, giving 0644. Without it a umask of 002
    // would leave the file at 0664, writable by the group.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    return p;
}

// Sets (or unsets, for null) the variables for the life of the object.
class Environment {
public:
    // The order must match that of the values array in the constructor, which pairs the two by
    // index.
    static constexpr const char* kNames[] = {"KRM4420_UNLOCK_KEY", "KRM4420_UNLOCK_KEY_FILE",
                                             "KRM4420_FINISH_PATTERN_FILE"};
    // Null and "" differ: null unsets the variable, while "" is passed to setenv. Unsetting also
    // removes whatever the shell that started the tests had exported, so a developer's own key
    // cannot change a result.
    Environment(const char* key, const char* key_file, const char* pattern_file) {
        const char* values[] = {key, key_file, pattern_file};
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (values[i] != nullptr) {
                setenv(kNames[i], values[i], 1);
            } else {
                unsetenv(kNames[i]);
            }
        }
    }
    // Unsets all three names and does not bring earlier values back. When objects are nested, the
    // end of the inner one therefore leaves the variables unset, whatever the outer one had set.
    ~Environment() {
        for (const char* name : kNames) unsetenv(name);
    }
    // A copy would unset the variables at its own end, while the first object still counts on
    // them.
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
};

// One distinct key for each source, so the key that comes back shows where it was taken from. Each
// must agree with the text the tests supply for it: key.txt, the variable's "a1b2c3d4e5f6" and
// given.txt.
constexpr std::array<std::uint8_t, 6> kFileKey{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr std::array<std::uint8_t, 6> kVariableKey{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
constexpr std::array<std::uint8_t, 6> kGivenKey{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

TEST(UnlockKey, EnvironmentOverridesOnlyWhenWellFormed) {
    // Clears the variables first, so that the value read next is the build's and can serve as the
    // reference further down.
    const Environment none(nullptr, nullptr, nullptr);
    const auto built_in = krm::secrets::unlock_key();
    EXPECT_EQ(built_in, krm::secrets::built_in().unlock_key);
    EXPECT_EQ(krm::secrets::unlock_key_source(), KeySource::BuiltIn);

    {
        // The inner block ends this object before the malformed value is set, so its destructor
        // cannot unset that one.
        const Environment variable("a1b2c3d4e5f6", nullptr, nullptr);
        EXPECT_EQ(krm::secrets::unlock_key(), kVariableKey);
        EXPECT_EQ(krm::secrets::unlock_key_source(), KeySource::Environment);
    }
    // Ignored, and said to be: a program can then warn its user.
    const Environment malformed("not-a-key", nullptr, nullptr);
    // The key alone would look the same as with no variable set; only the source tells that a
    // value was there and was passed over.
    EXPECT_EQ(krm::secrets::unlock_key(), built_in);
    EXPECT_EQ(krm::secrets::unlock_key_source(), KeySource::EnvironmentIgnored);
}

// One combination of settings and the key, key source and pattern source that must come out of it.
// The key and the pattern are chosen independently, so each has its own expected source.
struct SourceCase {
    const char* name;
    const char* key_variable;
    bool key_file_variable;           // KRM4420_UNLOCK_KEY_FILE names key.txt
    bool given_key_file;              // the program names given.txt
    bool pattern_file_variable;       // KRM4420_FINISH_PATTERN_FILE names pattern.txt
    std::array<std::uint8_t, 6> key;  // all zero: the build's
    KeySource key_source;
    PatternSource pattern_source;
};

void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << c.name;
}

// The rows stack the sources to show their order: the file the program names, then the file named
// by the environment, then the key variable, then the build's key. With a key file in use, a
// malformed variable is not even reported: the source is File, not EnvironmentIgnored.
const SourceCase kSourceCases[] = {
    {"NothingSet", nullptr, false, false, false, {}, KeySource::BuiltIn, PatternSource::BuiltIn},
    {"KeyVariable", "a1b2c3d4e5f6", false, false, false, kVariableKey, KeySource::Environment, PatternSource::BuiltIn},
    {"KeyFileBeforeKeyVariable", "a1b2c3d4e5f6", true, false, false, kFileKey, KeySource::File, PatternSource::BuiltIn},
    {"KeyFileBeforeMalformedVariable", "nonsense", true, false, false, kFileKey, KeySource::File,
     PatternSource::BuiltIn},
    {"GivenFileBeforeTheEnvironment", "a1b2c3d4e5f6", true, true, false, kGivenKey, KeySource::File,
     PatternSource::BuiltIn},
    {"PatternFile", nullptr, false, false, true, {}, KeySource::BuiltIn, PatternSource::File},
    {"EverythingFromFiles", nullptr, true, false, true, kFileKey, KeySource::File, PatternSource::File},
};

class SecretSources : public testing::TestWithParam<SourceCase> {};

TEST_P(SecretSources, FirstFoundWins) {
    const SourceCase& c = GetParam();
    const ScratchDir dir("krm_secrets");
    // All three files are written for every case, and each holds a different value. A file takes
    // part only if the case names it, so one read by mistake would show in the result.
    const std::string key_file = private_file(dir, "key.txt", "112233445566\n");
    const std::string given_file = private_file(dir, "given.txt", "01 02 03 04 05 06\n");
    const std::string pattern_file = private_file(dir, "pattern.txt", "000102030405060708090a0b0c0d0e0f\r\n");
    const Environment env(c.key_variable, c.key_file_variable ? key_file.c_str() : nullptr,
                          c.pattern_file_variable ? pattern_file.c_str() : nullptr);
    krm::secrets::SecretFiles given;
    // The program's own choice travels in this struct, not in the environment, so it can be set
    // together with KRM4420_UNLOCK_KEY_FILE to see which wins.
    if (c.given_key_file) given.unlock_key = given_file;

    const krm::secrets::LoadedSecrets loaded = krm::secrets::load_secrets(given);
    // Has to be an ASSERT, since the lines below dereference secrets; on failure it prints the
    // refusal.
    ASSERT_TRUE(loaded.secrets) << loaded.refusal;
    EXPECT_EQ(loaded.refusal, "");
    const auto expected_key = c.key == std::array<std::uint8_t, 6>{} ? krm::secrets::built_in().unlock_key : c.key;
    EXPECT_EQ(loaded.secrets->unlock_key, expected_key);
    EXPECT_EQ(loaded.secrets->key_source, c.key_source);
    EXPECT_EQ(loaded.secrets->pattern_source, c.pattern_source);
    // The bytes that pattern.txt spells, 00 to 0f. That file ends in a Windows line end, which
    // must not count towards the 32 digits.
    const krm::secrets::FinishPattern file_pattern{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(loaded.secrets->finish_pattern,
              c.pattern_source == PatternSource::File ? file_pattern : krm::secrets::built_in().finish_pattern);
}

INSTANTIATE_TEST_SUITE_P(Table, SecretSources, testing::ValuesIn(kSourceCases),
                         [](const testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

// A file variable set but empty names no file.
TEST(SecretSources, EmptyFileVariableIsUnset) {
    // With both file variables empty, the key must still come from the key variable and the
    // pattern from the build; taking "" for a path would end in a refusal instead.
    const Environment env("a1b2c3d4e5f6", "", "");
    const auto loaded = krm::secrets::load_secrets();
    ASSERT_TRUE(loaded.secrets) << loaded.refusal;
    EXPECT_EQ(loaded.secrets->key_source, KeySource::Environment);
    EXPECT_EQ(loaded.secrets->pattern_source, PatternSource::BuiltIn);
}

// A named file that cannot be used stops everything: falling back would send
// the simulated device's key to a real board. The refusal names the setting
// and the file, never what the file holds.
TEST(SecretSources, RefusedFileIsAnErrorNamingTheSettingAndTheFile) {
    const ScratchDir dir("krm_secrets");
    // 11 digits, one short of a key.
    const std::string short_key = private_file(dir, "short.txt", "4B523434323\n");
    // 34 digits, one byte more than the 16 of a pattern.
    const std::string long_pattern = private_file(dir, "long.txt", "4B524D3434323046494E49534845442100\n");
    // Never written, so this is the case of a file that cannot be opened.
    const std::string missing = (fs::path(short_key).parent_path() / "missing.txt").string();
    // The last row names its file through the program, so its expected words carry no variable
    // name; the other rows must tell the user which variable to correct.
    struct Case {
        const char* key_file;
        const char* pattern_file;
        std::string given_key;
        std::string words;
    } cases[] = {
        {short_key.c_str(), nullptr, "", "unlock key file (KRM4420_UNLOCK_KEY_FILE) is refused: " + short_key},
        {missing.c_str(), nullptr, "", "unlock key file (KRM4420_UNLOCK_KEY_FILE) is refused: " + missing},
        {nullptr, long_pattern.c_str(), "",
         "finish pattern file (KRM4420_FINISH_PATTERN_FILE) is refused: " + long_pattern},
        {nullptr, nullptr, short_key, "unlock key file is refused: " + short_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // A well-formed key variable is set in every case, so a usable key is always at hand.
        // Loading must fail even so, which proves that a refused file does not fall through to the
        // next source.
        const Environment env("a1b2c3d4e5f6", c.key_file, c.pattern_file);
        krm::secrets::SecretFiles given;
        given.unlock_key = c.given_key;
        const auto loaded = krm::secrets::load_secrets(given);
        EXPECT_FALSE(loaded.secrets);
        EXPECT_NE(loaded.refusal.find(c.words), std::string::npos) << loaded.refusal;
        // The first digits of the short key and then of the key variable: neither secret may show
        // up in the message.
        EXPECT_EQ(loaded.refusal.find("4B5234"), std::string::npos) << loaded.refusal;
        EXPECT_EQ(loaded.refusal.find("a1b2c3"), std::string::npos) << loaded.refusal;
    }
}

// The simulated device's key is the one public key; any other is taken for
// a real board's.
TEST(SimulatedDeviceKey, ToldApartFromAnyOther) {
    // The key is compared as bytes, so letter case and a trailing newline make no difference,
    // while changing the last digit from 0 to 1 is enough to make it another key.
    const ScratchDir dir("krm_secrets");
    struct Case {
        const char* text;
        bool simulated;
    } cases[] = {{"4B5234343230\n", true}, {"4b5234343230", true}, {"4B5234343231\n", false}, {"000000000000", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The path is a temporary that lives to the end of this statement, which is long enough
        // because setenv copies the value.
        const Environment env(nullptr, private_file(dir, "key.txt", c.text).c_str(), nullptr);
        const auto loaded = krm::secrets::load_secrets();
        ASSERT_TRUE(loaded.secrets) << loaded.refusal;
        // The key comes from a file in every case, so the answer can depend only on its bytes, not
        // on its source.
        EXPECT_EQ(loaded.secrets->uses_simulated_device_key(), c.simulated);
    }
}

}  // namespace
