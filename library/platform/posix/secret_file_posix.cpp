// POSIX: mode bits and owner from fstat of the descriptor that is then
// read, so the file judged is the file read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "secret_file.h"

namespace krm::platform {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

SecretFileRead refused(std::string reason) {
    return {{}, std::move(reason)};
}

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why others than the owner may change the file, or "" when they may not.
std::string writable_by_others(const struct stat& st, const std::string& path) {
    const std::string fix = "; make it writable by its owner alone: chmod go-w " + path;
    if ((st.st_mode & S_IWOTH) != 0) return path + ": anyone may write it (mode " + octal_mode(st.st_mode) + ")" + fix;
    if ((st.st_mode & S_IWGRP) != 0)
        return path + ": the members of its group may write it (mode " + octal_mode(st.st_mode) + ")" + fix;
    return {};
}

std::string foreign_owner(const struct stat& st, const std::string& path) {
    if (st.st_uid == ::geteuid() || st.st_uid == 0) return {};
    return path + ": it belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
           std::to_string(::geteuid()) + ") or root, and its owner may change it at any time";
}

bool read_all(int fd, std::string& out, std::size_t max_bytes) {
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return true;
    }
}

}  // namespace

SecretFileRead read_secret_file(const std::string& path, std::size_t max_bytes) {
    // Non-blocking: a FIFO put where the file should be must not hang the
    // caller. It is refused below as no regular file.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return refused(path + ": cannot be opened (" + std::strerror(errno) + ")");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refused(path + ": cannot be examined (" + std::strerror(errno) + ")");
    if (!S_ISREG(st.st_mode)) return refused(path + ": not a regular file");
    if (std::string why = writable_by_others(st, path); !why.empty()) return refused(std::move(why));
    if (std::string why = foreign_owner(st, path); !why.empty()) return refused(std::move(why));

    SecretFileRead read;
    if (!read_all(fd.get(), read.content, max_bytes))
        return refused(path + ": cannot be read (" + std::strerror(errno) + ")");
    if (read.content.size() > max_bytes)
        return refused(path + ": longer than " + std::to_string(max_bytes) + " bytes, which no such file is");
    return read;
}

}  // namespace krm::platform
