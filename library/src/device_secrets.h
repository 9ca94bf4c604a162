// The two fixed values the loader insists on: the unlock key and the finish
// pattern. Neither is ever printed, nor put into an error text.
//
// Where they come from, first found wins:
//   unlock key      a key the program holds; a key file the program names; the file that
//                   KRM4420_UNLOCK_KEY_FILE names; KRM4420_UNLOCK_KEY (exactly
//                   12 hex digits, anything else is ignored); the build's key
//   finish pattern  a pattern file the program names; the file that
//                   KRM4420_FINISH_PATTERN_FILE names; the build's pattern
// A file named but refused (missing, others may write it, not 12 or 32 hex
// digits) is an error, not a reason to fall back: the fallback would be the
// simulated device's key, sent to a real board.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krm::secrets {

inline constexpr char kUnlockKeyVariable[] = "KRM4420_UNLOCK_KEY";
inline constexpr char kUnlockKeyFileVariable[] = "KRM4420_UNLOCK_KEY_FILE";
inline constexpr char kFinishPatternFileVariable[] = "KRM4420_FINISH_PATTERN_FILE";

using UnlockKey = std::array<std::uint8_t, 6>;
using FinishPattern = std::array<std::uint8_t, 16>;

enum class KeySource { BuiltIn, Environment, EnvironmentIgnored, File, Given };
enum class PatternSource { BuiltIn, File };

struct Secrets {
    UnlockKey unlock_key{};
    FinishPattern finish_pattern{};
    KeySource key_source = KeySource::BuiltIn;
    PatternSource pattern_source = PatternSource::BuiltIn;

    // True when the unlock key is the simulated device's, which is public
    // and which no real board has: a program warns, once, when it is about
    // to send it to a real port.
    bool uses_simulated_device_key() const;
};

// Files a program names (--key-file and the like); empty: none named.
struct SecretFiles {
    std::string unlock_key;
    std::string finish_pattern;
    // A key the program was handed as a value (a test program's option):
    // ahead of every file and variable.
    std::optional<UnlockKey> unlock_key_value;
};

struct LoadedSecrets {
    std::optional<Secrets> secrets;
    // Why a named file was refused: which file, by which setting, and why;
    // empty when secrets is set.
    std::string refusal;
};

// Reads the files and the environment now. No port is touched: a session
// loads its secrets before it opens its port, so that a refused file stops
// it there.
LoadedSecrets load_secrets(const SecretFiles& given = {});

// The build's key and pattern.
Secrets built_in();

// The unlock key and pattern a connect would send now, from the
// environment; the build's when a named file is refused (a connect then
// fails before it sends anything).
UnlockKey unlock_key();
// File also when the named file is refused.
KeySource unlock_key_source();
FinishPattern finish_pattern();

// Parses exactly 2*N hex digits into out. False (out untouched) otherwise.
bool parse_hex(const char* text, std::uint8_t* out, std::size_t n);

// Parses a key or pattern file's text: 2*N hex digits, with white space
// anywhere (a trailing newline, CRLF line ends, digits in groups) and a
// UTF-8 byte-order mark at the start (Notepad writes one). Returns why the
// text is refused, or "" with out filled; the reason never quotes the text.
std::string parse_hex_text(std::string_view text, std::uint8_t* out, std::size_t n);

}  // namespace krm::secrets
