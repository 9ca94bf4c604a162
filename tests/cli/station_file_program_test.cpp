// A desk as it is set up: a station file with named positions, tags and a
// key file, run by the program against simulated boards. Every record and
// the summary say which position a board sat in and carry the tags; each
// board's files are named by its position; a wrong station file or key
// file stops the run before any port is touched; the key never shows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json_output.h"
#include "updater_fixture.h"

namespace krm::test {
namespace {

namespace fs = std::filesystem;

// Starts from the same device_options(1) for both boards and changes one info field. The tests
// look for that serial again as board_serial, so a record credited to the wrong board is caught.
devsim::Options board(const std::string& serial) {
    devsim::Options o = device_options(1);
    o.info_record[4] = serial;
    return o;
}

// A file only its owner may write, as a key file must be.
std::string private_file(const TempDir& dir, const std::string& name, const std::string& text, mode_t mode = 0600) {
    // The explicit chmod is needed because the mode given when a file is created is cut by the
    // umask. With a umask of 022, a wanted 0620 would end as 0600 and the group-writable case
    // would test nothing.
    const std::string path = dir.write(name, Bytes(text.begin(), text.end()));
    ::chmod(path.c_str(), mode);
    return path;
}

// Indexes records by position, so a test can look one up whatever order the boards finished in. A
// duplicate is reported with EXPECT rather than ASSERT, because a gtest ASSERT can only return
// from a void function. The later record then replaces the earlier one.
std::map<std::string, json> by_position(const std::vector<json>& records) {
    std::map<std::string, json> map;
    for (const json& r : records) {
        // A position that is not a string, such as null, is filed under the empty name. Two such
        // records therefore count as duplicates, and a lookup of "A" or "B" fails instead of
        // throwing on the conversion.
        const std::string position = r.at("position").is_string() ? r.at("position").get<std::string>() : "";
        EXPECT_EQ(map.count(position), 0u) << "two records for position " << position;
        map[position] = r;
    }
    return map;
}

// Two simulated boards at positions A and B. gtest builds a new fixture for each test, so the
// device counters start afresh and untouched() speaks only of the run just made.
class StationFileRun : public UpdaterProgram {
protected:
    devsim::Device a{board("SN-A-0001")};
    devsim::Device b{board("SN-B-0002")};

    std::string station_file(const std::string& extra) {
        const std::string text = "image = \"firmware.bin\"\n" + extra + "\n[[position]]\nname = \"A\"\nport = \"" +
                                 a.slave_path() + "\"\n\n[[position]]\nname = \"B\"\nport = \"" + b.slave_path() +
                                 "\"\n";
        return dir.write("station.toml", Bytes(text.begin(), text.end()));
    }
    // Counts raw bytes rather than requests, so even a fragment that never became a valid frame
    // makes this false.
    bool untouched() const { return a.counters().bytes_received == 0 && b.counters().bytes_received == 0; }
};

TEST_F(StationFileRun, PositionsAndTagsAreOnEveryRecordAndInTheSummary) {
    const std::string config = station_file(
        "report = \"line.jsonl\"\ntrace_dir = \"traces\"\ntags = { lot = \"L42\", station = \"desk-3\" }\n");
    // Run from elsewhere: the file's paths are its directory's.
    ChildOptions options;
    // The command line adds one tag and repeats another. The file has lot=L42 and station=desk-3;
    // with operator=Kim and lot=L43 given here, the merged set is lot=L43, operator=Kim,
    // station=desk-3. The option wins over the file, and a tag it doesn't name is kept.
    const ChildResult r =
        run_updater({"--config", config, "--json", "--tag", "operator=Kim", "--tag", "lot=L43"}, options);
    ASSERT_EQ(r.exit_code, 0) << describe(r);

    const json tags = {{"lot", "L43"}, {"operator", "Kim"}, {"station", "desk-3"}};
    // Standard output under --json may carry lines of other types, so only the results are kept.
    // The report is passed on unfiltered below, which also checks that it holds two records and
    // nothing else.
    const std::vector<json> stdout_records = [&] {
        std::vector<json> results;
        for (const json& line : json_lines(r.out))
            if (line.at("type") == "result") results.push_back(line);
        return results;
    }();
    for (const auto* source : {"report", "stdout"}) {
        SCOPED_TRACE(source);
        // The std::string around source matters: comparing two const char pointers with == would
        // compare addresses, not the text.
        const auto records = by_position(
            std::string(source) == "report" ? json_lines(file_text(dir.path() / "line.jsonl")) : stdout_records);
        ASSERT_EQ(records.size(), 2u);
        // The tuples hold pointers, so the fixture's own devices are examined and not copies. Both
        // literals decay to const char*, giving the two tuples the one type that a braced list in
        // a range-for needs.
        for (const auto& [position, device, serial] :
             {std::tuple{"A", &a, "SN-A-0001"}, std::tuple{"B", &b, "SN-B-0002"}}) {
            SCOPED_TRACE(position);
            ASSERT_EQ(records.count(position), 1u);
            const json& rec = records.at(position);
            EXPECT_EQ(rec.at("port"), device->slave_path());
            EXPECT_EQ(rec.at("result"), "passed") << rec;
            // Compares the whole object, so a surplus tag fails as surely as a missing or stale
            // one.
            EXPECT_EQ(rec.at("tags"), tags) << rec;
            EXPECT_EQ(rec.at("board_serial"), serial) << rec;
            const fs::path trace = dir.path() / "traces" / (std::string(position) + ".trace");
            EXPECT_EQ(rec.at("trace_file"), trace.string()) << rec;
            EXPECT_TRUE(contains(file_text(trace), "Unlock")) << "the trace holds the board's frames";
            expect_flash_holds(*device, image);
        }
    }
    // The summary: position, port, USB serial, result, step, code, time (2
    // words), board serial; then each board's files.
    for (const auto& [position, device, serial] :
         {std::tuple{"A", &a, "SN-A-0001"}, std::tuple{"B", &b, "SN-B-0002"}}) {
        const std::vector<std::string> row = summary_row(r.err, position);
        // Fatal, because the lines below index up to row[8]. The nine words are six single
        // columns, two for the time and one for the board serial, which puts the serial last.
        ASSERT_EQ(row.size(), 9u) << r.err;
        EXPECT_EQ(row[1], device->slave_path());
        EXPECT_EQ(row[3], "passed");
        EXPECT_EQ(row[8], serial);
        EXPECT_TRUE(contains(r.err, "  " + std::string(position) + " (" + device->slave_path() + "): trace " +
                                        (dir.path() / "traces" / position).string() + ".trace\n"))
            << r.err;
    }
}

// The position goes between the stem and the extension of the path given: frames.txt becomes
// frames-A.txt and frames-B.txt, and before.bin becomes before-A.bin and before-B.bin. Without
// this, two boards in one run would share a file.
TEST_F(StationFileRun, EachBoardsFilesAreNamedByItsPosition) {
    const std::string config = station_file("");
    const fs::path trace = dir.path() / "out" / "frames.txt";
    const fs::path backup = dir.path() / "out" / "before.bin";
    fs::create_directories(trace.parent_path());
    const ChildResult r = run_updater({"--config", config, "--trace", trace.string(), "--backup", backup.string()});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    for (const char* position : {"A", "B"}) {
        SCOPED_TRACE(position);
        const fs::path board_trace = dir.path() / "out" / ("frames-" + std::string(position) + ".txt");
        const fs::path board_backup = dir.path() / "out" / ("before-" + std::string(position) + ".bin");
        EXPECT_TRUE(fs::exists(board_trace));
        EXPECT_TRUE(fs::exists(board_backup));
        EXPECT_TRUE(contains(r.out, ": trace " + board_trace.string() + ", backup " + board_backup.string() + "\n"))
            << r.out;
    }
    // With named positions, no file may be numbered instead of named.
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "frames-1.txt"));
}

// The same naming rule applied to the read command's --out: flash.bin becomes flash-A.bin and
// flash-B.bin. The message on standard output must give the name really used, not the one typed.
TEST_F(StationFileRun, EachBoardsReadIsNamedByItsPosition) {
    const fs::path out = dir.path() / "flash.bin";
    const ChildResult r = run_updater({"read", "--config", station_file(""), "--out", out.string(), "--length", "4K"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    for (const char* position : {"A", "B"}) {
        SCOPED_TRACE(position);
        const fs::path board_out = dir.path() / ("flash-" + std::string(position) + ".bin");
        EXPECT_TRUE(fs::exists(board_out));
        EXPECT_TRUE(contains(r.out, ": read into " + board_out.string() + "\n")) << r.out;
    }
}

// A wrong station file, named by --config or by KRM4420_CONFIG: exit 2
// with the file, the line and the key, and no board is touched.
struct WrongFile {
    const char* name;
    const char* setting;
    const char* message;  // after "krm4420-update: <file>:"
    // True names the file through KRM4420_CONFIG and leaves the command line empty; false uses
    // --config.
    bool by_variable;
};

// gtest finds this by argument-dependent lookup and prints the case's name in failures. Without
// it, the struct would be shown as raw bytes.
void PrintTo(const WrongFile& c, std::ostream* os) {
    *os << c.name;
}

class StationFileRefusal : public StationFileRun, public testing::WithParamInterface<WrongFile> {};

TEST_P(StationFileRefusal, StopsTheRunBeforeAnyPort) {
    const std::string config = station_file(GetParam().setting);
    ChildOptions options;
    std::vector<std::string> args;
    if (GetParam().by_variable) {
        options.env["KRM4420_CONFIG"] = config;
    } else {
        args = {"--config", config};
    }
    const ChildResult r = run_updater(args, options);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    // Equality, not contains: the refusal must be the only thing on standard error. For the first
    // case the text is the file's path followed by ":2: retries: must be a whole number from 0 to
    // 100, not 500".
    EXPECT_EQ(r.err, "krm4420-update: " + config + ":" + GetParam().message + "\n");
    EXPECT_TRUE(untouched());
}

// The last argument turns each case's name into the test's suffix. gtest accepts only letters,
// digits and underscores there and needs the names to be unique, so a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(
    Files, StationFileRefusal,
    testing::Values(WrongFile{"RetriesTooMany", "retries = 500",
                              "2: retries: must be a whole number from 0 to 100, not 500", false},
                    WrongFile{"VerifyAsText", "verify = \"no\"", "2: verify: must be true or false, not a string",
                              true},
                    WrongFile{"MisspelledKey", "skip_blanks = true",
                              "2: skip_blanks: not a setting of a station file (image, expect_sha256, verify, "
                              "retries, skip_blank, skip_if_same, report, trace_dir, key_file, finish_pattern_file, "
                              "wait, loop, tags, usb_ids, position)",
                              false}),
    [](const testing::TestParamInfo<WrongFile>& info) { return std::string(info.param.name); });

// A station file over 1 MiB (a disk image named by mistake): refused with its
// size before it is read, exit 2, no board touched.
TEST_F(StationFileRun, AFileOver1MiBIsRefusedWithItsSize) {
    const std::string config = station_file("");
    // 300 << 20 is 314572800, the size the message must quote. The file still begins with valid
    // settings, so only its length can be the reason for the refusal.
    fs::resize_file(config, std::uintmax_t{300} << 20);  // sparse past its settings
    const ChildResult r = run_updater({"--config", config});
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_EQ(r.err, "krm4420-update: cannot read the station file " + config +
                         ": it is 314572800 bytes; a station file may hold at most 1048576 bytes (1 MiB)\n");
    EXPECT_TRUE(untouched());
}

TEST_F(StationFileRun, AMalformedTagIsRefused) {
    // The station file is valid here and the tag has no "=", so the refusal can only come from the
    // tag.
    const ChildResult r = run_updater({"--config", station_file(""), "--tag", "lot"});
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, "--tag lot: must be KEY=VALUE")) << r.err;
    EXPECT_TRUE(untouched());
}

// ---------------------------------------------------------------------------
// Key files: refused before any port, and the key never shows.

enum class NamedBy { Option, Variable, StationFile };

struct KeyFileCase {
    const char* name;
    const char* text;  // nullptr: the file does not exist
    // Applied by private_file() after the text is written; unused when text is null.
    mode_t mode;
    NamedBy named_by;
    const char* reason;  // part of the message
};

void PrintTo(const KeyFileCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyFileRefusal : public StationFileRun, public testing::WithParamInterface<KeyFileCase> {};

TEST_P(KeyFileRefusal, StopsTheRunBeforeAnyPortWithTheReason) {
    const KeyFileCase& c = GetParam();
    // For a null text nothing is created and the path simply names a missing file. Its name,
    // none.key, is the reason looked for, so the message has to say which file it could not use.
    const std::string key =
        c.text ? private_file(dir, "board.key", c.text, c.mode) : (dir.path() / "none.key").string();
    ChildOptions options;
    std::vector<std::string> args = {"--port", a.slave_path(), "--port", b.slave_path()};
    switch (c.named_by) {
        case NamedBy::Option:
            args.insert(args.end(), {"--key-file", key});
            break;
        case NamedBy::Variable:
            options.env["KRM4420_UNLOCK_KEY_FILE"] = key;
            break;
        case NamedBy::StationFile:
            // Replaces the arguments instead of adding to them, since the station file already
            // brings both ports and the image. That is also why the image path is left out below
            // for this case.
            args = {"--config", station_file("key_file = \"" + key + "\"")};
            break;
    }
    if (c.named_by != NamedBy::StationFile) args.push_back(image_path);
    const ChildResult r = run_updater(args, options);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, "the unlock key file")) << r.err;
    EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
    EXPECT_TRUE(untouched()) << "a port was touched";
}

// Each file is wrong in one way only. The newline is not counted, so 4B52343432 is 10 digits; the
// text with dashes has the right 12 digits and fails on the dashes alone; the last two hold a
// well-formed key and differ from an accepted file only in the write bit for group (0620) or
// others (0602).
INSTANTIATE_TEST_SUITE_P(Files, KeyFileRefusal,
                         testing::Values(KeyFileCase{"Missing", nullptr, 0600, NamedBy::Option, "none.key"},
                                         KeyFileCase{"TooFewDigits", "4B52343432\n", 0600, NamedBy::Option,
                                                     "it holds 10 hex digits where 12 are needed"},
                                         KeyFileCase{"NotHex", "4B52-3434-3230\n", 0600, NamedBy::Variable,
                                                     "neither a hex digit nor white space"},
                                         KeyFileCase{"WritableByTheGroup", "4B5234343230\n", 0620, NamedBy::Option,
                                                     "the members of its group may write it"},
                                         KeyFileCase{"WritableByOthers", "4B5234343230\n", 0602, NamedBy::StationFile,
                                                     "anyone may write it"}),
                         [](const testing::TestParamInfo<KeyFileCase>& info) { return std::string(info.param.name); });

// Every spelling of the key's bytes that an output could carry.
std::vector<std::string> spellings(const std::string& hex) {
    std::string lower = hex, spaced;
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // Puts a space between bytes, two digits at a time: 3C91E7 becomes "3C 91 E7". The separator
    // is skipped at i = 0 so that the text has no leading space, which would make the search miss
    // a key at the start of a line.
    for (std::size_t i = 0; i < hex.size(); i += 2) spaced += (i ? " " : "") + hex.substr(i, 2);
    std::string spaced_lower = spaced;
    std::transform(spaced_lower.begin(), spaced_lower.end(), spaced_lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    return {hex, lower, spaced, spaced_lower};
}

struct SecrecyCase {
    const char* name;
    const char* key_hex;  // what the key file holds
    // Chooses the expected ending: a completed update, or a failed run with the board still
    // locked. The search for the key is the same in both, so the error path is covered too.
    bool board_takes_it;
};

void PrintTo(const SecrecyCase& c, std::ostream* os) {
    *os << c.name;
}

// Built on UpdaterProgram rather than StationFileRun, because the test makes its own device with
// its own key and finish pattern.
class KeySecrecy : public UpdaterProgram, public testing::WithParamInterface<SecrecyCase> {};

TEST_P(KeySecrecy, TheKeyAppearsInNoOutput) {
    // A board with a key of its own, which only the key file knows.
    devsim::Options o = device_options(1);
    // These bytes must stay equal to the key_hex of the case that expects success, and
    // finish_pattern below must stay equal to pattern_hex. Change one without the other and the
    // board refuses what the files hold.
    o.unlock_key = {0x3C, 0x91, 0xE7, 0x05, 0xB2, 0x6D};
    o.finish_pattern = {0xA7, 0x19, 0x5E, 0xC3, 0x08, 0xF4, 0x6B, 0xD2, 0x31, 0x8E, 0x47, 0xBA, 0x0C, 0x95, 0x7F, 0x26};
    devsim::Device device(o);
    const std::string key_hex = GetParam().key_hex;
    const std::string pattern_hex = "A7195EC308F46BD2318E47BA0C957F26";
    const std::string key = private_file(dir, "board.key", key_hex + "\n");
    const std::string pattern = private_file(dir, "board.pattern", pattern_hex + "\n");
    const fs::path report = dir.path() / "line.jsonl";
    const fs::path trace = dir.path() / "frames.txt";
    // Turns on the JSON output, the report and the trace in a single run, so that all the places
    // searched below are filled by the same exchange.
    const ChildResult r =
        run_updater({"--port", device.slave_path(), "--key-file", key, "--finish-pattern-file", pattern, "--json",
                     "--report", report.string(), "--trace", trace.string(), image_path});
    if (GetParam().board_takes_it) {
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        expect_flash_holds(device, image);
    } else {
        EXPECT_NE(r.exit_code, 0) << describe(r);
        EXPECT_FALSE(device.unlocked());
    }
    const std::string trace_text = file_text(trace);
    EXPECT_TRUE(contains(trace_text, "Unlock")) << "the trace must hold the Unlock frame it hides the key of";
    const std::map<std::string, std::string> outputs = {
        {"stdout", r.out}, {"stderr", r.err}, {"report", file_text(report)}, {"trace", trace_text}};
    // Searches for the key that was sent, not the board's own, so a refused key must stay hidden
    // as well. Two secrets in four spellings over four outputs make 32 searches.
    for (const auto& secret : {key_hex, pattern_hex})
        for (const auto& spelling : spellings(secret))
            for (const auto& [name, text] : outputs)
                EXPECT_FALSE(contains(text, spelling)) << name << " shows \"" << spelling << "\":\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Keys, KeySecrecy,
                         testing::Values(SecrecyCase{"TheBoardsKey", "3C91E705B26D", true},
                                         SecrecyCase{"AKeyTheBoardRefuses", "D4A6F1093B82", false}),
                         [](const testing::TestParamInfo<SecrecyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The simulated device's key on its way to a real board: said once, and
// only where the port is no pseudo-terminal and the run sends the key.

constexpr char kNotice[] = "a real board needs its key from --key-file FILE";

// Counts instead of merely finding, since the test must tell one notice from two. The search
// resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of_text(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(StationFileRun, TheBuiltInKeyIsNotedOnceOnARealPortOnly) {
    if (devsim::default_unlock_key() != std::array<std::uint8_t, 6>{0x4B, 0x52, 0x34, 0x34, 0x32, 0x30})
        GTEST_SKIP() << "this build holds a key of its own, not the simulated device's";
    // Names of adapters not plugged in: real ports, which fail to open.
    const std::string usb0 = (dir.path() / "ttyUSB0").string();
    const std::string usb1 = (dir.path() / "ttyUSB1").string();
    // The same six bytes as the built-in key compared above. The run that uses this file expects
    // no notice, which shows that the key's source decides, not its value.
    const std::string key = private_file(dir, "board.key", "4B5234343230\n");
    struct Run {
        const char* name;
        std::vector<std::string> args;
        std::size_t notices;
    };
    // The counts are for a whole run, not for a port: two real ports still give 1, and a simulated
    // board beside a real one does not suppress it. Plain info gives 0 on the same port where info
    // --id gives 1.
    const Run runs[] = {
        {"simulated boards", {"--port", a.slave_path(), "--port", b.slave_path(), image_path}, 0},
        {"two real ports", {"--port", usb0, "--port", usb1, image_path}, 1},
        {"a real port beside a simulated one", {"--port", a.slave_path(), "--port", usb0, image_path}, 1},
        {"a real port, the key from a file", {"--port", usb0, "--key-file", key, image_path}, 0},
        {"info, which sends no key", {"info", "--port", usb0}, 0},
        {"info --id, which unlocks", {"info", "--id", "--port", usb0}, 1},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        ChildOptions options;
        // Both variables are entered with no value, which is distinct from an empty string. The
        // expected counts rest on the key being the built-in one unless the run names a file.
        options.env.emplace("KRM4420_UNLOCK_KEY", std::nullopt);
        options.env.emplace("KRM4420_UNLOCK_KEY_FILE", std::nullopt);
        const ChildResult r = run_updater(run.args, options);
        // The exit code is left unchecked on purpose of the table: the runs differ in whether
        // their ports can be opened, and only the notice is compared.
        EXPECT_EQ(count_of_text(r.err, kNotice), run.notices) << describe(r);
        EXPECT_EQ(count_of_text(r.out, kNotice), 0u) << "the notice goes to standard error";
    }
}

}  // namespace
}  // namespace krm::test
