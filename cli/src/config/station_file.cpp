/*
 * Reads a TOML file of station settings into a StationFile, or returns one message saying what is
 * wrong with it. The file is checked for kind and size, read into memory and parsed; each
 * top-level key is then looked up in kSettings, whose setter calls the Reader method that checks
 * the value. A wrong value throws Refused, which parse_station_file catches and turns into the
 * returned message. A key the file leaves out keeps the default of its StationFile field.
 */
#include "station_file.h"

#include <toml++/toml.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

namespace krm::cli {
namespace {

namespace fs = std::filesystem;

// The first wrong setting ends the reading: one clear message is worth
// more than a list whose later entries follow from the first.
struct Refused {
    // The finished line for the user, with path, line number and key already in it; it is returned
    // unchanged.
    std::string message;
};

// Worded to follow "must be ..., not " in the refusals. The default case takes TOML's date, time
// and date-time types.
std::string type_words(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "a whole number";
        case toml::node_type::floating_point:
            return "a number with a fraction";
        case toml::node_type::boolean:
            return "true or false";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        default:
            return "a date or time";
    }
}

// The empty text needs its own test, because a search for a wrong character finds none in it and
// would let it pass.
bool is_hex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative there,
// count as below 0x20 and get names such as "Prüfplatz" refused. Tabs and line breaks do count as
// control characters.
bool has_control_character(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// Turns TOML nodes into checked values. A method either returns a good value or throws, so a
// setter never stores a bad one. The key passed along serves the messages only.
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    // Being noreturn, it lets the callers use a pointer right after its null test without an else
    // branch.
    [[noreturn]] void refuse(const toml::node& where, const std::string& key, const std::string& why) const {
        refuse_at(where.source(), key, why);
    }
    // For faults in a key rather than its value: the caller passes the key's own place. A message
    // reads like "line.toml:4: retries: must be a whole number from 0 to 100, not 200".
    [[noreturn]] void refuse_at(const toml::source_region& where, const std::string& key,
                                const std::string& why) const {
        throw Refused{path_ + ":" + std::to_string(where.begin.line) + ": " + key + ": " + why};
    }

    // Nothing is converted: 1 and "true" are refused like other types.
    bool boolean(const toml::node& node, const std::string& key) const {
        if (const auto* b = node.as_boolean()) return b->get();
        refuse(node, key, "must be true or false, not " + type_words(node));
    }

    // The base of the path, hash, USB ID and position readers, which therefore never see an empty
    // string. The control character test is needed because TOML escapes such as \n can put one
    // into a string.
    std::string text(const toml::node& node, const std::string& key) const {
        const auto* s = node.as_string();
        if (s == nullptr) refuse(node, key, "must be a string, not " + type_words(node));
        if (s->get().empty()) refuse(node, key, "must not be empty");
        if (has_control_character(s->get())) refuse(node, key, "must not hold control characters");
        return s->get();
    }

    // A path in the file means the same wherever the program is started.
    std::string path(const toml::node& node, const std::string& key) const {
        const fs::path given(text(node, key));
        if (given.is_absolute()) return given.string();
        // The station file's own directory is the base: "line/a.toml" with "fw.bin" gives
        // "line/fw.bin". For a plain "a.toml" the parent is empty and "fw.bin" stays as it is.
        return (fs::path(path_).parent_path() / given).string();
    }

    int retries(const toml::node& node, const std::string& key) const {
        const auto* n = node.as_integer();
        if (n == nullptr) refuse(node, key, "must be a whole number from 0 to 100, not " + type_words(node));
        // Tested on TOML's 64-bit value before the cast to int, so a huge number is refused
        // instead of being cut down to one that fits. A value of 3.0 has already failed above,
        // being a floating-point node.
        if (n->get() < 0 || n->get() > 100)
            refuse(node, key, "must be a whole number from 0 to 100, not " + std::to_string(n->get()));
        return static_cast<int>(n->get());
    }

    std::string sha256(const toml::node& node, const std::string& key) const {
        std::string hex = text(node, key);
        if (hex.size() != 64 || !is_hex(hex)) refuse(node, key, "must be 64 hex digits (the SHA-256 of the image)");
        return hex;
    }

    // A number switches waiting on and sets its limit: 30 gives {true, 30.0} and 0 gives {true,
    // 0.0}. A plain true or false carries no limit.
    WaitSetting wait(const toml::node& node, const std::string& key) const {
        if (const auto* b = node.as_boolean()) return WaitSetting{b->get(), std::nullopt};
        double seconds = -1;
        if (const auto* n = node.as_integer())
            seconds = static_cast<double>(n->get());
        else if (const auto* f = node.as_floating_point())
            seconds = f->get();
        else
            refuse(node, key, "must be true, false or a number of seconds, not " + type_words(node));
        // TOML allows nan and inf as numbers. The negated comparison catches nan, for which
        // seconds >= 0 is false, and isfinite catches inf.
        if (!(seconds >= 0) || !std::isfinite(seconds)) refuse(node, key, "must not be a negative number of seconds");
        return WaitSetting{true, seconds};
    }

    std::map<std::string, std::string> tags(const toml::node& node, const std::string& key) const {
        const auto* table = node.as_table();
        if (table == nullptr) refuse(node, key, "must be a table of strings (lot = \"L42\"), not " + type_words(node));
        std::map<std::string, std::string> tags;
        for (auto&& [name, value] : *table) {
            const std::string where = key + "." + std::string(name.str());
            if (has_control_character(name.str())) refuse_at(name.source(), where, "a tag's name must be printable");
            // Read without text(), so a tag's value may be empty.
            const auto* s = value.as_string();
            if (s == nullptr) refuse(value, where, "must be a string, not " + type_words(value));
            tags[std::string(name.str())] = s->get();
        }
        return tags;
    }

    std::vector<std::string> usb_ids(const toml::node& node, const std::string& key) const {
        const auto* array = node.as_array();
        if (array == nullptr) refuse(node, key, "must be an array of \"VID:PID\" strings, not " + type_words(node));
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::node& entry = *array->get(i);
            // Entries are counted from 1 in messages: the first is usb_ids[1].
            const std::string where = key + "[" + std::to_string(i + 1) + "]";
            const std::string id = text(entry, where);
            // The length is tested first, which keeps id[4] and both substr calls in range. In
            // "0403:6001" the colon is at index 4 and exactly four characters remain from index 5
            // on. The letter case is kept as written.
            if (id.size() != 9 || id[4] != ':' || !is_hex(id.substr(0, 4)) || !is_hex(id.substr(5)))
                refuse(entry, where, "must be \"VID:PID\", four hex digits each (\"0403:6001\"), not \"" + id + "\"");
            ids.push_back(id);
        }
        return ids;
    }

    std::vector<Position> positions(const toml::node& node, const std::string& key) const {
        const auto* array = node.as_array();
        // Once this has passed, each entry is a table, so as_table() in the loop cannot return
        // null.
        if (array == nullptr || !array->is_array_of_tables())
            refuse(node, key, "must be [[position]] entries, each with a name and a port");
        std::vector<Position> positions;
        std::set<std::string> names, ports;
        for (std::size_t i = 0; i < array->size(); ++i) {
            const std::string where = key + "[" + std::to_string(i + 1) + "]";
            Position p = position(*array->get(i)->as_table(), where);
            // insert reports false for a name already in the set, so the refusal points at the
            // later of two entries. Ports are held apart in the same way, as two positions cannot
            // share one.
            if (!names.insert(p.name).second)
                refuse(*array->get(i), where + ".name", "\"" + p.name + "\" is taken twice");
            if (!ports.insert(p.port).second)
                refuse(*array->get(i), where + ".port", "\"" + p.port + "\" is taken twice");
            // p may be moved from here because the sets hold their own copies of its name and
            // port.
            positions.push_back(std::move(p));
        }
        return positions;
    }

private:
    // Reads one [[position]] entry. An unknown key is refused rather than skipped, so a misspelt
    // "prot" is named itself instead of showing up as a missing port.
    Position position(const toml::table& table, const std::string& where) const {
        Position p;
        for (auto&& [name, value] : table) {
            const std::string key = where + "." + std::string(name.str());
            if (name.str() == "name") {
                p.name = text(value, key);
            } else if (name.str() == "port") {
                p.port = text(value, key);
            } else {
                refuse_at(name.source(), key, "not a setting of a position (name, port)");
            }
        }
        // text() refuses empty strings, so a field still empty here means the key was not in the
        // table.
        if (p.name.empty()) refuse(table, where, "has no name");
        if (p.port.empty()) refuse(table, where, "has no port");
        return p;
    }

    // As the caller gave it: the start of each message and the base for relative paths.
    std::string path_;
};

using Setter = void (*)(const Reader&, const toml::node&, const std::string&, StationFile&);

// Ties a key to the code that stores it. The setters are lambdas without captures, which convert
// to plain function pointers and allow a constexpr table. A new setting needs an entry in that
// table and a field in StationFile.
struct Setting {
    std::string_view key;
    Setter set;
};

// Every key a station file may hold, in the order --help lists them.
constexpr Setting kSettings[] = {
    {"image",
     [](const Reader& r, const toml::node& n, const std::string& k, StationFile& f) { f.image = r.path(n, k); }},
    {"expect_sha256", [](const Reader& r, const toml::node& n, const std::string& k,
                         StationFile& f) { f.expect_sha256 = r.sha256(n, k); }},
    {"verify",
     [](const Reader& r, const toml::node& n, const std::string& k, StationFile& f) { f.verify = r.boolean(n, k); }},
    {"retries",
     [](const Reader& r, const toml::node& n, const std::string& k, StationFile& f) { f.retries = r.retries(n, k); }},
    {"skip_blank", [](const Reader& r, const toml::node& n, const std::string& k,
                      StationFile& f) { f.skip_blank = r.boolean(n, k); }},
    {"skip_if_same", [](const Reader& r, const toml::node& n, const std::string& k,
                        StationFile& f) { f.skip_if_same = r.boolean(n, k); }},
    {"report",
     [](const Reader& r, const toml::node& n, const std::string& k, StationFile& f) { f.report = r.path(n, k); }},
    {"trace_dir",
     [](const Reader& r, const toml::node& n, const std::string& k, StationFile& f) { f.trace_dir = r.path(n, k); }},
    {"key_file",
     [](const Reader& r, const toml::node& n, const std::string& k, StationFile& f) { f.key_file = r.path(n, k); }},
    {"finish_pattern_file", [](const Reader& r, const toml::node& n, const std::string& k,
                               StationFile& f) { f.finish_pattern_file = r.path(n, k); }},
    {"wait", [](const Reader& r, const toml::node& n, const std::string& k, StationFile& f) { f.wait = r.wait(n, k); }},
    {"loop",
     [](const Reader& r, const toml::node& n, const std::string& k, StationFile& f) { f.loop = r.boolean(n, k); }},
    {"tags", [](const Reader& r, const toml::node& n, const std::string& k, StationFile& f) { f.tags = r.tags(n, k); }},
    {"usb_ids",
     [](const Reader& r, const toml::node& n, const std::string& k, StationFile& f) { f.usb_ids = r.usb_ids(n, k); }},
    {"position", [](const Reader& r, const toml::node& n, const std::string& k,
                    StationFile& f) { f.positions = r.positions(n, k); }},
};

// Built from the table itself, so the list in a refusal cannot drift from the keys accepted:
// "image, expect_sha256, verify" and so on.
std::string known_keys() {
    std::string keys;
    for (const Setting& s : kSettings) keys += (keys.empty() ? "" : ", ") + std::string(s.key);
    return keys;
}

StationFile read_table(const toml::table& table, const Reader& reader) {
    StationFile file;
    for (auto&& [name, value] : table) {
        const std::string key(name.str());
        const auto* setting =
            std::find_if(std::begin(kSettings), std::end(kSettings), [&](const Setting& s) { return s.key == key; });
        if (setting == std::end(kSettings))
            reader.refuse_at(name.source(), key, "not a setting of a station file (" + known_keys() + ")");
        // setting points at a real entry here, as refuse_at does not return.
        setting->set(reader, value, key, file);
    }
    return file;
}

}  // namespace

// Opens no file: path only labels the messages and gives relative paths their base. Empty text is
// valid TOML and yields a StationFile of defaults.
std::variant<StationFile, std::string> parse_station_file(std::string_view text, const std::string& path) {
    try {
        const toml::table table = toml::parse(text, path);
        return read_table(table, Reader(path));
    } catch (const toml::parse_error& e) {
        // A syntax error names line and column; a refused setting names its line only.
        return path + ":" + std::to_string(e.source().begin.line) + ":" + std::to_string(e.source().begin.column) +
               ": not TOML: " + std::string(e.description());
    } catch (const Refused& r) {
        return r.message;
    }
}

std::variant<StationFile, std::string> read_station_file(const std::string& path) {
    // With an error_code the filesystem calls report trouble through their results instead of
    // throwing. A directory thus ends as "not a file" and a missing path as "no such file".
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return "cannot read the station file " + path + ": " +
               (fs::exists(path, error) ? "not a file" : "no such file");
    const std::string limit = "a station file may hold at most " + std::to_string(kStationFileLimit) + " bytes (1 MiB)";
    // A settings file is a few hundred bytes: a file of hundreds of MiB (a
    // disk image named by mistake) is refused by its size before any of it
    // is read.
    const std::uintmax_t size = fs::file_size(path, error);
    // A file of exactly the limit passes. If the size cannot be had, reading goes on, since the
    // bounded read below enforces the limit by itself.
    if (!error && size > kStationFileLimit)
        return "cannot read the station file " + path + ": it is " + std::to_string(size) + " bytes; " + limit;
    // At most one byte past the limit is read, so that a file that grew
    // after it was measured is refused all the same.
    std::ifstream in(path, std::ios::binary);
    std::string text(kStationFileLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer, the usual case, sets both eof and fail, so fail alone is no
    // error. Fail without eof is what a file that could not be opened leaves.
    if (in.bad() || (in.fail() && !in.eof())) return "cannot read the station file " + path;
    // Cuts the buffer to the bytes read; the parser would otherwise meet the zero bytes that fill
    // the rest.
    text.resize(static_cast<std::size_t>(in.gcount()));
    // True only if the one byte beyond the limit was filled as well.
    if (text.size() > kStationFileLimit)
        return "cannot read the station file " + path + ": it grew past the limit while it was read; " + limit;
    return parse_station_file(text, path);
}

}  // namespace krm::cli
