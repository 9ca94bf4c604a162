/*
 * Builds the unlock key and the finish pattern in layers: the build's values come first, then at
 * most one other source overwrites each. The key may come from a value handed over, a file or an
 * environment variable, the pattern only from a file. File text is stripped of white space and
 * counted before the strict decoder sees it, while the variable's text goes to that decoder as it
 * stands. A refused file ends the whole load with a reason and no secrets, whereas a malformed key
 * variable changes only the recorded source.
 */
#include "device_secrets.h"

#include <cstring>

#include "environment.h"
#include "secret_file.h"

#ifndef KRM4420_UNLOCK_KEY_HEX
#error "KRM4420_UNLOCK_KEY_HEX must be set by the build"
#endif
#ifndef KRM4420_FINISH_PATTERN_HEX
#error "KRM4420_FINISH_PATTERN_HEX must be set by the build"
#endif
#ifndef KRM4420_SIMULATED_UNLOCK_KEY_HEX
#error "KRM4420_SIMULATED_UNLOCK_KEY_HEX must be set by the build"
#endif

namespace krm::secrets {
namespace {

// Far more than 32 digits with generous white space; a bigger file is not a
// key file, and is not read into memory.
constexpr std::size_t kLongestFile = 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A setting that may name a file: a name the program gave, else the
// environment variable when it is set and not empty.
struct FileSetting {
    std::string path;
    std::string named_by;  // "KRM4420_UNLOCK_KEY_FILE", or "" when the program named it
};

// A name the program gave wins without a look at the environment. The path in a returned setting
// is never empty.
std::optional<FileSetting> file_setting(const std::string& given, const char* variable) {
    if (!given.empty()) return FileSetting{given, ""};
    auto value = platform::environment_variable(variable);
    if (!value || value->empty()) return std::nullopt;
    return FileSetting{std::move(*value), variable};
}

// Reads a key or pattern of N bytes from the file; "" or why not.
template <std::size_t N>
std::string load_file(const FileSetting& setting, const char* what, std::array<std::uint8_t, N>& out) {
    // Names the variable only when it chose the path, as in "the unlock key file
    // (KRM4420_UNLOCK_KEY_FILE) is refused", so the reader knows which setting to mend.
    const std::string from = setting.named_by.empty() ? "" : " (" + setting.named_by + ")";
    const platform::SecretFileRead read = platform::read_secret_file(setting.path, kLongestFile);
    if (!read) return std::string("the ") + what + " file" + from + " is refused: " + read.refusal;
    const std::string why = parse_hex_text(read.content, out.data(), out.size());
    if (!why.empty()) return std::string("the ") + what + " file" + from + " is refused: " + setting.path + ": " + why;
    return {};
}

// The key from the environment variable that holds it as text, when it is
// well formed.
void key_from_variable(Secrets& s) {
    const auto text = platform::environment_variable(kUnlockKeyVariable);
    if (!text) return;
    // The strict decoder takes no white space, so even a trailing newline makes the length wrong
    // and the variable is ignored. It writes only on success, so an ignored variable leaves the
    // build's key in place.
    s.key_source = parse_hex(text->c_str(), s.unlock_key.data(), s.unlock_key.size()) ? KeySource::Environment
                                                                                      : KeySource::EnvironmentIgnored;
}

}  // namespace

bool Secrets::uses_simulated_device_key() const {
    // Compares the key's bytes and not its source, so the answer is also true when a file or the
    // environment supplied that same key.
    UnlockKey simulated{};
    parse_hex(KRM4420_SIMULATED_UNLOCK_KEY_HEX, simulated.data(), simulated.size());
    return unlock_key == simulated;
}

Secrets built_in() {
    Secrets s;
    parse_hex(KRM4420_UNLOCK_KEY_HEX, s.unlock_key.data(), s.unlock_key.size());
    parse_hex(KRM4420_FINISH_PATTERN_HEX, s.finish_pattern.data(), s.finish_pattern.size());
    return s;
}

LoadedSecrets load_secrets(const SecretFiles& given) {
    Secrets s = built_in();
    if (given.unlock_key_value) {
        s.unlock_key = *given.unlock_key_value;
        s.key_source = KeySource::Given;
    } else if (const auto key_file = file_setting(given.unlock_key, kUnlockKeyFileVariable)) {
        // A named key file shuts out the key variable, even when the file is refused. The empty
        // first member of the result leaves the secrets unset, which is how callers recognise a
        // refusal.
        if (std::string why = load_file(*key_file, "unlock key", s.unlock_key); !why.empty()) return {{}, why};
        s.key_source = KeySource::File;
    } else {
        key_from_variable(s);
    }
    // Settled independently of the key, so a key from one source can go with a pattern from
    // another; but a refusal here also discards a key that loaded well.
    if (const auto pattern_file = file_setting(given.finish_pattern, kFinishPatternFileVariable)) {
        if (std::string why = load_file(*pattern_file, "finish pattern", s.finish_pattern); !why.empty())
            return {{}, why};
        s.pattern_source = PatternSource::File;
    }
    return {s, {}};
}

UnlockKey unlock_key() {
    // Nothing is cached: each call reads the files and the environment again, so two calls can
    // differ when a setting changes in between.
    const LoadedSecrets loaded = load_secrets();
    return (loaded.secrets ? *loaded.secrets : built_in()).unlock_key;
}

KeySource unlock_key_source() {
    const LoadedSecrets loaded = load_secrets();
    return loaded.secrets ? loaded.secrets->key_source : KeySource::File;
}

FinishPattern finish_pattern() {
    const LoadedSecrets loaded = load_secrets();
    return (loaded.secrets ? *loaded.secrets : built_in()).finish_pattern;
}

bool parse_hex(const char* text, std::uint8_t* out, std::size_t n) {
    if (text == nullptr || std::strlen(text) != 2 * n) return false;
    // Bytes collect here and reach the caller's buffer only once all digits are good, so a bad
    // last digit changes nothing. The size limits n to 64 bytes.
    std::uint8_t parsed[64];
    if (n > sizeof parsed) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "3f" gives 3 and 15, and 3 * 16 + 15 = 63.
        parsed[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    std::memcpy(out, parsed, n);
    return true;
}

std::string parse_hex_text(std::string_view text, std::uint8_t* out, std::size_t n) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    std::string digits;
    std::size_t count = 0;
    for (const char c : text) {
        if (is_space(c)) continue;
        if (hex_value(c) < 0) return "it holds a character that is neither a hex digit nor white space";
        // Counting goes on past the limit while the kept digits do not grow: for n = 6, a text of
        // 14 digits keeps 12 but is still reported as 14.
        if (++count <= 2 * n) digits += c;
    }
    if (count != 2 * n)
        return "it holds " + std::to_string(count) + " hex digits where " + std::to_string(2 * n) + " are needed";
    // Cannot fail for n up to 64, since exactly 2 * n checked digits are left; a larger n would be
    // turned down here unnoticed.
    parse_hex(digits.c_str(), out, n);
    return {};
}

}  // namespace krm::secrets
