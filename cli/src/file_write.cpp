#include "file_write.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "file_system.h"

namespace krm::cli {
namespace {

namespace fs = std::filesystem;

// Beside the target, so that the rename stays within one file system; a
// random part, so that two writers of the same path do not share one. The
// clock is mixed in because some runtimes' random_device repeats itself
// from one run to the next.
fs::path temporary_beside(const fs::path& target) {
    std::random_device random;
    const auto ticks = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(random()) ^ ticks);
    fs::path temp = target;
    temp += suffix;
    return temp;
}

std::string system_reason(int error) {
    return error != 0 ? std::strerror(error) : "the system gave no reason";
}

// Removes the temporary file on every way out but a successful rename.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// A target that is not a regular file (a device such as /dev/null or
// /dev/stdout, a FIFO) is written to where it is: renaming over it would
// replace the device node itself.
std::optional<std::string> write_in_place(const fs::path& target, std::span<const std::uint8_t> bytes) {
    errno = 0;
    std::FILE* file = std::fopen(target.string().c_str(), "wb");
    if (file == nullptr) return "cannot open " + target.string() + ": " + system_reason(errno);
    errno = 0;
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int write_error = errno;
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    const int close_error = errno;
    if (!written) return "cannot write " + target.string() + ": " + system_reason(write_error);
    if (!closed) return "cannot write " + target.string() + ": " + system_reason(close_error);
    return std::nullopt;
}

// Writes the bytes to a temporary file beside the target and hands its
// path to publish, which gives it the target's name or says why not.
// The temporary file goes on every way out but a successful publish.
template <typename Publish>
std::optional<std::string> write_then_publish(const fs::path& target, std::span<const std::uint8_t> bytes,
                                              Publish&& publish) {
    const fs::path temp_path = temporary_beside(target);

    // C stdio rather than a stream: its failures leave errno behind on every
    // platform, which is what the message needs.
    errno = 0;
    std::FILE* file = std::fopen(temp_path.string().c_str(), "wb");
    if (file == nullptr) return "cannot create " + temp_path.string() + ": " + system_reason(errno);
    TemporaryFile temp(temp_path);

    errno = 0;
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const int write_error = errno;
    errno = 0;
    const bool closed = std::fclose(file) == 0;  // flushes: a full disk often shows only here
    const int close_error = errno;
    if (!written) return "cannot write " + temp_path.string() + ": " + system_reason(write_error);
    if (!closed) return "cannot write " + temp_path.string() + ": " + system_reason(close_error);

    std::optional<std::string> error = publish(temp_path);
    if (!error) temp.release();
    return error;
}

bool is_device_or_pipe(const fs::path& target) {
    std::error_code status_error;
    const fs::file_status status = fs::status(target, status_error);
    return fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
}

}  // namespace

std::optional<std::string> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    const fs::path target(path);
    if (is_device_or_pipe(target)) return write_in_place(target, bytes);
    return write_then_publish(target, bytes, [&](const fs::path& temp_path) -> std::optional<std::string> {
        std::error_code ec;
        fs::rename(temp_path, target, ec);
        if (ec) return "cannot rename " + temp_path.string() + " to " + path + ": " + ec.message();
        return std::nullopt;
    });
}

NewFileResult write_new_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    const fs::path target(path);
    // A device replaces nothing when written to.
    if (is_device_or_pipe(target)) {
        auto error = write_in_place(target, bytes);
        return error ? NewFileResult{NewFile::Failed, *error} : NewFileResult{NewFile::Written, {}};
    }
    bool taken = false;
    auto error = write_then_publish(target, bytes, [&](const fs::path& temp_path) -> std::optional<std::string> {
        const platform::PublishResult published = platform::publish_new_file(temp_path.string(), path);
        if (published.outcome == platform::Published::Done) return std::nullopt;
        taken = published.outcome == platform::Published::NameTaken;
        return taken ? path + " exists" : published.error;
    });
    if (!error) return {NewFile::Written, {}};
    return {taken ? NewFile::NameTaken : NewFile::Failed, *error};
}

}  // namespace krm::cli
