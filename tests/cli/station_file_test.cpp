// Station files as a desk writes them: every key read into its setting,
// paths taken from the file's directory, and every wrong key, type or
// value refused with the file, the line and the key; the command line
// winning over the file setting by setting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "station_file.h"
#include "station_setup.h"
#include "tags.h"

namespace krm::cli {
namespace {

namespace fs = std::filesystem;

// Holds the reading and merging of station settings to exact results, from TOML text to the
// options a run works with. Text goes through parse_station_file, or from disk through
// read_station_file, and either returns a StationFile or a message, so the tests first ask which
// of the two they hold. The merging tests pass a parsed file to apply_station_file together with a
// stand-alone answer to "was this option given?" and options already filled in, because the merge
// depends on both. Tags given as arguments are tried separately through add_tag. The path below is
// only a name passed along with the text; the expected messages and relative paths are built on
// it.
constexpr char kFile[] = "desk/station.toml";
// Sixty-four hex digits, the form expect_sha256 demands, so the value passes without belonging to
// a real image.
const std::string kSha(64, 'a');

// A refusal is recorded with its message and an empty StationFile is returned, so the calling test
// goes on and may report more mismatches. ADD_FAILURE is used because the fatal assertions need a
// function returning void.
StationFile parsed(const std::string& text) {
    auto result = parse_station_file(text, kFile);
    if (const auto* why = std::get_if<std::string>(&result)) ADD_FAILURE() << *why;
    return std::holds_alternative<StationFile>(result) ? std::get<StationFile>(result) : StationFile{};
}

// Joined through fs::path so that the expected text has the platform's own separator: "fw.hex"
// becomes "desk/fw.hex" on Linux.
std::string in_desk(const std::string& name) {
    return (fs::path("desk") / name).string();
}

TEST(StationFile, ReadsEveryKey) {
    // The raw string is closed and reopened around kSha to splice the digest in; the quotes next
    // to it belong to the TOML text.
    const StationFile f = parsed(R"(
image = "fw.hex"
expect_sha256 = ")" + kSha + R"("
verify = false
retries = 3
skip_blank = true
skip_if_same = true
report = "logs/line.jsonl"
trace_dir = "/var/log/krm/traces"
key_file = "keys/board.key"
finish_pattern_file = "keys/board.pattern"
wait = 30
loop = true
usb_ids = ["0403:6001", "10C4:EA60"]

[tags]
lot = "L42"
operator = "Kim"

[[position]]
name = "A"
port = "/dev/ttyUSB0"

[[position]]
name = "B"
port = "usb:0403:6001:A1B2C3"
)");
    EXPECT_EQ(f.image, in_desk("fw.hex"));
    EXPECT_EQ(f.expect_sha256, kSha);
    EXPECT_EQ(f.verify, false);
    EXPECT_EQ(f.retries, 3);
    EXPECT_EQ(f.skip_blank, true);
    EXPECT_EQ(f.skip_if_same, true);
    EXPECT_EQ(f.report, in_desk("logs/line.jsonl"));
    EXPECT_EQ(f.trace_dir, "/var/log/krm/traces") << "an absolute path stays as it is";
    EXPECT_EQ(f.key_file, in_desk("keys/board.key"));
    EXPECT_EQ(f.finish_pattern_file, in_desk("keys/board.pattern"));
    // Fatal, because the next lines dereference the optional.
    ASSERT_TRUE(f.wait.has_value());
    EXPECT_TRUE(f.wait->wait);
    // The file says 30, a whole number, and the limit comes out as floating-point seconds; an
    // absent limit would not compare equal.
    EXPECT_EQ(f.wait->limit, 30.0);
    EXPECT_EQ(f.loop, true);
    EXPECT_EQ(f.usb_ids, (std::vector<std::string>{"0403:6001", "10C4:EA60"}));
    EXPECT_EQ(f.tags, (Tags{{"lot", "L42"}, {"operator", "Kim"}}));
    // Fatal, so that the indexing below stays within the vector.
    ASSERT_EQ(f.positions.size(), 2u);
    EXPECT_EQ(f.positions[0].name, "A");
    EXPECT_EQ(f.positions[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(f.positions[1].name, "B");
    // The port text is kept as written; parsing does not turn a usb: name into a device path.
    EXPECT_EQ(f.positions[1].port, "usb:0403:6001:A1B2C3");
}

// The one key takes three forms: true waits with no limit, false is a setting that says not to
// wait, and a number waits for that many seconds.
TEST(StationFile, WaitWithoutLimitAndNoWait) {
    const StationFile forever = parsed("wait = true\n");
    ASSERT_TRUE(forever.wait.has_value());
    EXPECT_TRUE(forever.wait->wait);
    EXPECT_FALSE(forever.wait->limit.has_value());
    const StationFile never = parsed("wait = false\n");
    // The optional is filled even for false, which keeps "do not wait" apart from a file that
    // never mentions wait.
    ASSERT_TRUE(never.wait.has_value());
    EXPECT_FALSE(never.wait->wait);
    EXPECT_EQ(parsed("wait = 2.5\n").wait->limit, 2.5);
}

TEST(StationFile, AnEmptyFileSetsNothing) {
    const StationFile f = parsed("# nothing set yet\n");
    // For wait this asks whether a value is present, not what it says: wait = false would already
    // count as set.
    EXPECT_FALSE(f.image || f.verify || f.retries || f.report || f.wait || f.usb_ids);
    EXPECT_TRUE(f.positions.empty());
    EXPECT_TRUE(f.tags.empty());
}

// A wrong file: the message names the file, the line and the key.
struct BadFile {
    // Becomes the end of the test's name, so it must be unique in the list and hold only letters,
    // digits and underscores.
    const char* name;
    const char* text;
    const char* message;  // the whole message after the file's name
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadFile;
// without it a failing case would be shown as raw bytes.
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

class StationFileRefused : public testing::TestWithParam<BadFile> {};

TEST_P(StationFileRefused, NamingTheFileTheLineAndTheKey) {
    const auto result = parse_station_file(GetParam().text, kFile);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "accepted: " << GetParam().text;
    // The whole message is compared, so any rewording must be made here too. RetriesAsText, for
    // example, expects "desk/station.toml:1: retries: must be a whole number from 0 to 100, not a
    // string".
    EXPECT_EQ(std::get<std::string>(result), std::string(kFile) + ":" + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StationFileRefused,
    testing::Values(
        BadFile{"UnknownKey", "image = \"fw.bin\"\nretry = 2\n",
                "2: retry: not a setting of a station file (image, expect_sha256, verify, retries, skip_blank, "
                "skip_if_same, report, trace_dir, key_file, finish_pattern_file, wait, loop, tags, usb_ids, "
                "position)"},
        BadFile{"RetriesAsText", "retries = \"2\"\n", "1: retries: must be a whole number from 0 to 100, not a string"},
        BadFile{"RetriesOutOfRange", "\n\nretries = 200\n",
                "3: retries: must be a whole number from 0 to 100, not 200"},
        BadFile{"VerifyAsText", "verify = \"yes\"\n", "1: verify: must be true or false, not a string"},
        BadFile{"ImageEmpty", "image = \"\"\n", "1: image: must not be empty"},
        BadFile{"ImageAsNumber", "image = 7\n", "1: image: must be a string, not a whole number"},
        BadFile{"ShortSha", "expect_sha256 = \"abc\"\n",
                "1: expect_sha256: must be 64 hex digits (the SHA-256 of the image)"},
        BadFile{"NegativeWait", "wait = -1\n", "1: wait: must not be a negative number of seconds"},
        BadFile{"WaitAsText", "wait = \"30 s\"\n", "1: wait: must be true, false or a number of seconds, not a string"},
        BadFile{"TagsAsArray", "tags = [\"lot=1\"]\n",
                "1: tags: must be a table of strings (lot = \"L42\"), not an array"},
        BadFile{"TagNotAString", "[tags]\nlot = \"L42\"\nshift = 2\n",
                "3: tags.shift: must be a string, not a whole number"},
        BadFile{"UsbIdWithoutColon", "usb_ids = [\"0403:6001\", \"04036001\"]\n",
                "1: usb_ids[2]: must be \"VID:PID\", four hex digits each (\"0403:6001\"), not \"04036001\""},
        BadFile{"UsbIdsAsString", "usb_ids = \"0403:6001\"\n",
                "1: usb_ids: must be an array of \"VID:PID\" strings, not a string"},
        BadFile{"PositionWithoutPort", "[[position]]\nname = \"A\"\n", "1: position[1]: has no port"},
        BadFile{"PositionUnknownKey", "[[position]]\nname = \"A\"\nport = \"/dev/ttyUSB0\"\nbaud = 115200\n",
                "4: position[1].baud: not a setting of a position (name, port)"},
        BadFile{"PositionNameTwice",
                "[[position]]\nname = \"A\"\nport = \"/dev/ttyUSB0\"\n\n[[position]]\nname = \"A\"\n"
                "port = \"/dev/ttyUSB1\"\n",
                "5: position[2].name: \"A\" is taken twice"},
        BadFile{"PositionPortTwice",
                "[[position]]\nname = \"A\"\nport = \"/dev/ttyUSB0\"\n[[position]]\nname = \"B\"\n"
                "port = \"/dev/ttyUSB0\"\n",
                "4: position[2].port: \"/dev/ttyUSB0\" is taken twice"},
        BadFile{"PositionAsTable", "[position]\nname = \"A\"\n",
                "1: position: must be [[position]] entries, each with a name and a port"},
        BadFile{"KeyTwice", "retries = 2\nretries = 3\n",
                "2:11: not TOML: Error while parsing key-value pair: cannot redefine existing integer 'retries'"},
        BadFile{"UnclosedString", "image = \"fw.bin\nretries = 2\n",
                "1:16: not TOML: Error while parsing string: unescaped control characters other than TAB (U+0009) "
                "are explicitly prohibited"}),
    [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

// The message has no line number, since there was no text to parse.
TEST(StationFile, AFileThatIsNotThereIsNamed) {
    const auto result = read_station_file("/nonexistent/station.toml");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "cannot read the station file /nonexistent/station.toml: no such file");
}

// ---------------------------------------------------------------------------
// A station file holds at most 1 MiB: a larger one (a disk image named by
// mistake) is refused with its size before any of it is read. The files are
// sparse, so that their sizes cost no disk; read, they would be zeros, which
// are not TOML.

class ScratchFile {
public:
    // The clock count in the directory's name keeps tests running side by side from writing over
    // each other's station.toml.
    ScratchFile() {
        dir_ = fs::temp_directory_path() /
               ("krm_station_file_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
        path_ = (dir_ / "station.toml").string();
    }
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the test program.
    ~ScratchFile() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // A copy would remove the same directory a second time, while the other object still uses it.
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // The file is created empty and closed first because resize_file needs an existing file. The
    // returned reference is to a member, so the ScratchFile must outlive its use.
    const std::string& sparse(std::uintmax_t size) const {
        std::ofstream(path_, std::ios::binary).close();
        fs::resize_file(path_, size);
        return path_;
    }
    const std::string& holding(const std::string& text) const {
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is handed out. Binary mode keeps each newline one byte, which the exact size test relies
        // on.
        std::ofstream(path_, std::ios::binary) << text;
        return path_;
    }

private:
    fs::path dir_;
    std::string path_;
};

struct LargeFile {
    const char* name;
    // Wide enough for sizes past 4 GiB even where size_t has 32 bits.
    std::uintmax_t size;
};

void PrintTo(const LargeFile& c, std::ostream* os) {
    *os << c.name;
}

class StationFileSize : public testing::TestWithParam<LargeFile> {};

TEST_P(StationFileSize, IsRefusedWithTheFileAndItsSize) {
    const ScratchFile file;
    const std::string& path = file.sparse(GetParam().size);
    const auto result = read_station_file(path);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    // The limit is written out here while the sizes tried are built from kStationFileLimit, so the
    // two must be changed together.
    EXPECT_EQ(std::get<std::string>(result), "cannot read the station file " + path + ": it is " +
                                                 std::to_string(GetParam().size) +
                                                 " bytes; a station file may hold at most 1048576 bytes (1 MiB)");
}

// Past4GiB is 5368709127 bytes. Cut to 32 bits it would be 1073741831, still over the limit and
// still refused, so only the size in the message shows whether the full value was kept.
INSTANTIATE_TEST_SUITE_P(Files, StationFileSize,
                         testing::Values(LargeFile{"OneByteOver1MiB", kStationFileLimit + 1},
                                         LargeFile{"Of300MiB", std::uintmax_t{300} << 20},
                                         LargeFile{"Past4GiB", (std::uintmax_t{5} << 30) + 7}),
                         [](const testing::TestParamInfo<LargeFile>& info) { return std::string(info.param.name); });

TEST(StationFile, AFileOfExactly1MiBIsRead) {
    const ScratchFile file;
    std::string text = "retries = 3\n";
    // Padding with newlines brings the file exactly to the limit while it stays valid TOML, with
    // retries as its only setting.
    text.resize(kStationFileLimit, '\n');
    const auto result = read_station_file(file.holding(text));
    // The streamed message is evaluated only when the assertion fails, which is when the result
    // holds a string.
    ASSERT_TRUE(std::holds_alternative<StationFile>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<StationFile>(result).retries, 3);
}

// ---------------------------------------------------------------------------
// The command line wins over the file, setting by setting.

SetupArguments given(std::initializer_list<const char*> options) {
    SetupArguments args;
    std::vector<std::string> names(options.begin(), options.end());
    // The names are captured by value because the function object is returned inside args and
    // outlives this call.
    args.given = [names](const std::string& option) {
        return std::find(names.begin(), names.end(), option) != names.end();
    };
    return args;
}

// The tags are an inline table placed before the positions: in TOML, a key after a [[position]]
// header belongs to that position.
StationFile desk_file() {
    return parsed(R"(
image = "fw.bin"
retries = 3
verify = false
report = "line.jsonl"
key_file = "board.key"
tags = { lot = "L42", operator = "Kim" }
[[position]]
name = "A"
port = "/dev/ttyUSB0"
[[position]]
name = "B"
port = "/dev/ttyUSB1"
)");
}

TEST(StationSetup, TheFileFillsWhatTheCommandLineLeftOut) {
    StationOptions o;
    // An empty list makes given answer no to whatever option is asked about, so the file's values
    // are free to apply.
    apply_station_file(desk_file(), given({}), o);
    EXPECT_EQ(o.run.image_path, in_desk("fw.bin"));
    EXPECT_EQ(o.run.retries, 3);
    EXPECT_FALSE(o.run.verify);
    EXPECT_EQ(o.report, in_desk("line.jsonl"));
    EXPECT_EQ(o.secret_files.unlock_key, in_desk("board.key"));
    // The file's positions are split into two lists that run in parallel: ports[i] goes with
    // positions[i].
    EXPECT_EQ(o.ports, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
    EXPECT_EQ(o.positions, (std::vector<std::string>{"A", "B"}));
}

TEST(StationSetup, TheCommandLineWins) {
    StationOptions o;
    o.run.image_path = "other.bin";
    o.run.retries = 1;
    o.run.verify = true;
    o.report = "mine.jsonl";
    o.secret_files.unlock_key = "mine.key";
    o.ports = {"/dev/ttyUSB1", "/dev/ttyUSB7"};
    o.tags = {{"operator", "Lee"}};
    // The options are named because a value alone cannot tell whether it was given or is a
    // default. The image and the tags are not in this list: an image path already filled in is
    // kept, and tags are merged by key.
    apply_station_file(desk_file(), given({"--retries", "--verify", "--report", "--key-file", "--port"}), o);
    EXPECT_EQ(o.run.image_path, "other.bin");
    EXPECT_EQ(o.run.retries, 1);
    EXPECT_TRUE(o.run.verify);
    EXPECT_EQ(o.report, "mine.jsonl");
    EXPECT_EQ(o.secret_files.unlock_key, "mine.key");
    // The ports given; the one that is a position keeps its name.
    EXPECT_EQ(o.ports, (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB7"}));
    // The name follows the port, not the place in the list: /dev/ttyUSB1 is the file's second
    // position, so "B" comes first. The unknown /dev/ttyUSB7 gets an empty name to keep the lists
    // the same length.
    EXPECT_EQ(o.positions, (std::vector<std::string>{"B", ""}));
    // Tag by tag: the command line's operator, the file's lot.
    EXPECT_EQ(o.tags, (Tags{{"lot", "L42"}, {"operator", "Lee"}}));
}

TEST(StationSetup, TheUpdatesSettingsStayOutOfTheLabTools) {
    StationOptions o;
    // Must be set before the merge, which takes the operation into account when choosing what to
    // fill in.
    o.operation = Operation::Info;
    apply_station_file(desk_file(), given({}), o);
    EXPECT_TRUE(o.run.image_path.empty());
    EXPECT_FALSE(o.report.has_value()) << "an info run must not append to the production report";
    EXPECT_EQ(o.positions, (std::vector<std::string>{"A", "B"}));
}

// ---------------------------------------------------------------------------
// --tag KEY=VALUE

struct TagCase {
    const char* name;
    const char* argument;
    std::optional<Tags> tags;  // nullopt: refused
};

void PrintTo(const TagCase& c, std::ostream* os) {
    *os << c.name;
}

class TagArgument : public testing::TestWithParam<TagCase> {};

TEST_P(TagArgument, IsReadOrRefused) {
    Tags tags;
    const auto why = add_tag(tags, GetParam().argument);
    if (GetParam().tags) {
        // The reason is dereferenced only if the expectation fails, so an empty optional is never
        // read.
        EXPECT_FALSE(why.has_value()) << *why;
        EXPECT_EQ(tags, *GetParam().tags);
    } else {
        EXPECT_TRUE(why.has_value());
        // A refused argument must leave the tags as they were.
        EXPECT_TRUE(tags.empty());
    }
}

// The first equals sign splits the argument, so "cmd=a=b" gives the key cmd and the value "a=b".
// An empty value is accepted, an empty key is not. In the last case the hex escape ends at the
// bracket, leaving a single escape character inside the value.
INSTANTIATE_TEST_SUITE_P(Tags, TagArgument,
                         testing::Values(TagCase{"Plain", "lot=L42", Tags{{"lot", "L42"}}},
                                         TagCase{"EmptyValue", "note=", Tags{{"note", ""}}},
                                         TagCase{"EqualsInTheValue", "cmd=a=b", Tags{{"cmd", "a=b"}}},
                                         TagCase{"NoEquals", "lot", std::nullopt},
                                         TagCase{"NoKey", "=L42", std::nullopt},
                                         TagCase{"ControlCharacter", "lot=L\x1b[2J", std::nullopt}),
                         [](const testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace krm::cli
