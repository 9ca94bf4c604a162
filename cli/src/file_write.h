// Writing a whole file so that whoever reads the path sees either the old
// content or all of the new, never a part: the bytes go to a temporary file
// in the same directory, which then replaces the path in one rename.
//
// This guards against a write cut short (a full disk, an error, the program
// stopped) leaving a truncated image behind. It does not flush the data to
// the disk before the rename, so a power cut just after it can still lose
// the new content. A symbolic link at the path is replaced, not followed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace krm::cli {

enum class NewFile { Written, NameTaken, Failed };

// A file written piece by piece, for content too large to hold in memory
// first (a read of a board's flash): the pieces go to the temporary file
// as they come, and the path gets them only at commit(). A writer that is
// destroyed uncommitted removes its temporary file, and the path keeps what
// it had.
class AtomicFileWriter {
public:
    // Creates the temporary file; error() says why when it cannot.
    explicit AtomicFileWriter(const std::string& path);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Appends the bytes. False once anything has failed.
    bool write(std::span<const std::uint8_t> bytes);
    // Closes the file and puts it at the path. False when that or any
    // earlier step failed.
    bool commit();
    // As commit(), but the path is given the file only where nothing has
    // that name yet (a backup never replaces a file): NameTaken leaves the
    // path as it was and the temporary file goes.
    NewFile commit_new();
    // The first failure, with the system's reason ("cannot write
    // /out/fw.bin.tmp-1a2b3c4d: No space left on device").
    const std::optional<std::string>& error() const { return error_; }

private:
    void fail(std::string what, int error_number);
    bool close();

    std::filesystem::path target_;
    std::filesystem::path written_;  // the temporary file, or the target itself when it is a device
    bool in_place_ = false;
    bool temporary_made_ = false;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
    std::optional<std::string> error_;
};

// nullopt when the file has been written; else what went wrong, with the
// system's reason ("cannot create /out/fw.bin.tmp-1a2b3c4d: Permission denied").
std::optional<std::string> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);

// The same for a file that must not replace another (a backup): the name is
// given to the new content only where nothing has it yet, in one step.
struct NewFileResult {
    NewFile outcome = NewFile::Failed;
    std::string error;  // Failed: why
};
NewFileResult write_new_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace krm::cli
