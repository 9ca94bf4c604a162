// The files a program writes beside its work with a board: whole-file
// writes that leave either the old content or all of the new, backups that
// never replace a file, the check that no output destroys an input or
// another output, and records appended whole.
//
// A whole file is written so that whoever reads the path sees either the
// old content or all of the new, never a part: the bytes go to a temporary
// file in the same directory, which then replaces the path in one rename.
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
#include <string_view>
#include <vector>

namespace krm {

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

// The files a run reads and writes, checked before any port is touched: an
// output that is the image, or another output, would destroy it (a backup
// over the firmware file, a trace over the report). Names are compared by
// the file they lead to, not by their spelling: hard and symbolic links,
// "dir/../fw.bin" and a relative name all count.
class RunFiles {
public:
    // role names the file in a message: "the image", "--trace", "OUT.BIN".
    void add_input(std::string role, std::string path);
    // must_be_new: the output never replaces a file (a backup).
    void add_output(std::string role, std::string path, bool must_be_new = false);

    // nullopt when every output is a file of its own; else a sentence that
    // names the files.
    std::optional<std::string> problem() const;

private:
    struct File {
        std::string role;
        std::string path;
        bool output = false;
        bool must_be_new = false;
    };
    std::vector<File> files_;
};

// Whether two names lead to one file. Names of files that exist are
// compared by identity; a device or a pipe (written where it is, never
// replaced) is no plain file and never counts. Names of files that do not
// exist yet are compared as normalized absolute paths.
bool same_output_file(const std::string& a, const std::string& b);

// Where a board's backup goes. A backup never takes another file's place: a
// run that names its backup file gets that file new or not at all, and a
// station taking board after board writes a series, each board's file named
// with the board's serial number and the first free counter.
//
// "backup-SN-0001-3.bin" for "backup.bin", the serial "SN-0001" and the
// counter 3. Characters that do not belong in a file name become '_', and
// a board without a serial is "unknown".
std::string series_name(const std::string& path, std::string_view serial, unsigned counter);

struct BackupWritten {
    std::optional<std::string> path;  // the file written
    std::string error;                // else why not
};

// Writes the backup as a new file: at path, or with series at the first free
// name of the series for this serial.
BackupWritten write_backup(const std::string& path, bool series, std::string_view serial,
                           std::span<const std::uint8_t> bytes);

// A file that records are appended to, each with one write of the system's
// at the file's end (O_APPEND, FILE_APPEND_DATA): records that several
// processes append to one file never interleave.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens (creating) the file; nullopt, else the system's reason.
    std::optional<std::string> open(const std::string& path);
    // Appends all of bytes in one write; nullopt, else the system's reason.
    std::optional<std::string> append(std::string_view bytes);
    bool is_open() const { return handle_ != kClosed; }

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;  // a descriptor, or a HANDLE
};

}  // namespace krm
