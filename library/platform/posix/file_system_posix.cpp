// POSIX side of what the output files need of the system.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_system.h"
#include "krm4420/files.h"

namespace krm::platform {
namespace {

std::string reason(int error) {
    return error != 0 ? std::strerror(error) : "the system gave no reason";
}

int descriptor(std::intptr_t handle) {
    return static_cast<int>(handle);
}

#ifdef RENAME_NOREPLACE
// Some file systems (FAT on a USB stick, some network shares) make no hard
// links; Linux can still rename without replacing on most of them.
bool makes_no_hard_links(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK || error == EXDEV;
}
#endif

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        S_ISREG(st.st_mode) != 0};
}

PublishResult publish_new_file(const std::string& temp_path, const std::string& target) {
    // link() gives the name only where it is free, in one step; the
    // temporary name then goes.
    if (::link(temp_path.c_str(), target.c_str()) == 0) {
        ::unlink(temp_path.c_str());
        return {Published::Done, {}};
    }
    int error = errno;
#ifdef RENAME_NOREPLACE
    if (makes_no_hard_links(error)) {
        if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return {Published::Done, {}};
        error = errno;
    }
#endif
    if (error == EEXIST) return {Published::NameTaken, {}};
    return {Published::Failed, "cannot create " + target + ": " + reason(error)};
}

}  // namespace krm::platform

// AppendFile holds a descriptor or a HANDLE: its open and its one write per
// record are the system's.
namespace krm {

AppendFile::~AppendFile() {
    if (is_open()) ::close(platform::descriptor(handle_));
}

std::optional<std::string> AppendFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return platform::reason(errno);
    handle_ = fd;
    return std::nullopt;
}

std::optional<std::string> AppendFile::append(std::string_view bytes) {
    if (!is_open()) return "the file is not open";
    // One write for the whole record. Only a full disk or a signal on a
    // pipe cuts it short; the rest is then written after it, so that the
    // record is at least whole.
    while (!bytes.empty()) {
        const ssize_t n = ::write(platform::descriptor(handle_), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::reason(errno);
        if (n == 0) return "nothing could be written";
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace krm
