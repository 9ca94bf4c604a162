/*
 * Checks a run's file names against each other before anything is written. Inputs and outputs are
 * collected with their roles, then problem() returns the first conflict as a message, or nullopt.
 * It only looks at the files, so the answer holds for the moment of the call.
 */
#include "krm4420/files.h"

#include <filesystem>
#include <system_error>

#include "file_system.h"

namespace krm {
namespace {

namespace fs = std::filesystem;

fs::path normalized(const std::string& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // Without an absolute form, the path goes on as it was given.
    if (ec) absolute = path;
    // The part that exists has its links resolved; the rest is tidied.
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : canonical;
}

std::string named(const std::string& role, const std::string& path) {
    return role + " " + path;
}

}  // namespace

// If both exist, their identity decides, which sees through links. Devices do not clash: /dev/null
// may be named twice. If only one exists they differ; if neither does, the normalized names are
// compared.
bool same_output_file(const std::string& a, const std::string& b) {
    const auto first = platform::file_identity(a);
    const auto second = platform::file_identity(b);
    if (first && second) return first->regular && second->regular && first->same_file(*second);
    if (first || second) return false;
    return normalized(a) == normalized(b);
}

void RunFiles::add_input(std::string role, std::string path) {
    files_.push_back({std::move(role), std::move(path), false, false});
}

void RunFiles::add_output(std::string role, std::string path, bool must_be_new) {
    files_.push_back({std::move(role), std::move(path), true, must_be_new});
}

std::optional<std::string> RunFiles::problem() const {
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const File& file = files_[i];
        if (!file.output) continue;
        // Against every input, and every output named before it.
        for (std::size_t j = 0; j < files_.size(); ++j) {
            const File& other = files_[j];
            // Each pair of outputs is met once, from the later one: output 2 is checked against
            // output 1, not the reverse. Inputs are compared wherever they stand in the list.
            if (j == i || (other.output && j > i)) continue;
            if (!same_output_file(file.path, other.path)) continue;
            return named(file.role, file.path) + " and " + named(other.role, other.path) +
                   " are the same file: writing it would destroy " + (other.output ? "the other" : "the input") +
                   "; every output needs a file of its own";
        }
    }
    for (const File& file : files_) {
        if (!file.must_be_new) continue;
        const auto existing = platform::file_identity(file.path);
        // Only a regular file is in the way; a device is written to, not replaced.
        if (existing && existing->regular)
            return named(file.role, file.path) + " exists, and a backup never replaces a file: name a new one";
    }
    return std::nullopt;
}

}  // namespace krm
