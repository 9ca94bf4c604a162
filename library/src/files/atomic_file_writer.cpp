#include "krm4420/files.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>

#include "file_system.h"

namespace krm {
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

// A target that is not a regular file (a device such as /dev/null or
// /dev/stdout, a FIFO) is written to where it is: renaming over it would
// replace the device node itself.
bool is_written_in_place(const fs::path& target) {
    std::error_code status_error;
    const fs::file_status status = fs::status(target, status_error);
    return fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(const std::string& path) : target_(path) {
    in_place_ = is_written_in_place(target_);
    written_ = in_place_ ? target_ : temporary_beside(target_);
    // C stdio rather than a stream: its failures leave errno behind on
    // every platform, which is what the message needs.
    errno = 0;
    file_ = std::fopen(written_.string().c_str(), "wb");
    if (file_ == nullptr) fail((in_place_ ? "cannot open " : "cannot create ") + written_.string(), errno);
    temporary_made_ = file_ != nullptr && !in_place_;
}

AtomicFileWriter::~AtomicFileWriter() {
    close();
    if (!temporary_made_ || committed_) return;
    std::error_code ignored;
    fs::remove(written_, ignored);
}

void AtomicFileWriter::fail(std::string what, int error_number) {
    if (!error_) error_ = what + ": " + system_reason(error_number);
}

bool AtomicFileWriter::write(std::span<const std::uint8_t> bytes) {
    if (error_ || file_ == nullptr) return false;
    errno = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        fail("cannot write " + written_.string(), errno);
    return !error_;
}

bool AtomicFileWriter::close() {
    if (file_ == nullptr) return !error_;
    errno = 0;
    const bool closed = std::fclose(file_) == 0;  // flushes: a full disk often shows only here
    file_ = nullptr;
    if (!closed) fail("cannot write " + written_.string(), errno);
    return !error_;
}

bool AtomicFileWriter::commit() {
    if (!close()) return false;
    if (temporary_made_ && !committed_) {
        std::error_code ec;
        fs::rename(written_, target_, ec);
        if (ec) {
            error_ = "cannot rename " + written_.string() + " to " + target_.string() + ": " + ec.message();
            return false;
        }
    }
    committed_ = true;
    return true;
}

NewFile AtomicFileWriter::commit_new() {
    if (!close()) return NewFile::Failed;
    // A device replaces nothing when written to: it was written where it is.
    if (temporary_made_ && !committed_) {
        const platform::PublishResult published = platform::publish_new_file(written_.string(), target_.string());
        if (published.outcome == platform::Published::NameTaken) {
            error_ = target_.string() + " exists";
            return NewFile::NameTaken;
        }
        if (published.outcome != platform::Published::Done) {
            error_ = published.error;
            return NewFile::Failed;
        }
    }
    committed_ = true;
    return NewFile::Written;
}

std::optional<std::string> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    AtomicFileWriter file(path);
    if (file.write(bytes) && file.commit()) return std::nullopt;
    return file.error();
}

NewFileResult write_new_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    AtomicFileWriter file(path);
    if (!file.write(bytes)) return {NewFile::Failed, file.error().value_or("")};
    const NewFile outcome = file.commit_new();
    return {outcome, outcome == NewFile::Written ? std::string() : file.error().value_or("")};
}

}  // namespace krm
