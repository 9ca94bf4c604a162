// Windows side of what the output files need of the system.
#include <windows.h>

#include <string>

#include "file_system.h"
#include "krm4420/files.h"

namespace krm::platform {
namespace {

// GetLastError in words, without the trailing period and line end.
std::string last_error_text() {
    const DWORD code = ::GetLastError();
    char text[512] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                     MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "Windows error " + std::to_string(code) : message;
}

HANDLE native(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
    // No access asked: only the file's identity is read. Directories need
    // the backup flag to be opened at all.
    const HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    FileIdentity identity;
    BY_HANDLE_FILE_INFORMATION info{};
    // A device (NUL, CON) opens but has no file information: not a plain file.
    if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info)) {
        identity.volume = info.dwVolumeSerialNumber;
        identity.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        identity.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    ::CloseHandle(h);
    return identity;
}

PublishResult publish_new_file(const std::string& temp_path, const std::string& target) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails where the name is taken.
    if (::MoveFileExA(temp_path.c_str(), target.c_str(), 0)) return {Published::Done, {}};
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return {Published::NameTaken, {}};
    ::SetLastError(code);
    return {Published::Failed, "cannot create " + target + ": " + last_error_text()};
}

}  // namespace krm::platform

// AppendFile holds a descriptor or a HANDLE: its open and its one write per
// record are the system's.
namespace krm {

AppendFile::~AppendFile() {
    if (is_open()) ::CloseHandle(platform::native(handle_));
}

std::optional<std::string> AppendFile::open(const std::string& path) {
    // FILE_APPEND_DATA alone: every write goes to the end of the file, as
    // O_APPEND does.
    const HANDLE h = ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return platform::last_error_text();
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return std::nullopt;
}

std::optional<std::string> AppendFile::append(std::string_view bytes) {
    if (!is_open()) return "the file is not open";
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        if (!::WriteFile(platform::native(handle_), bytes.data(), chunk, &written, nullptr))
            return platform::last_error_text();
        if (written == 0) return "nothing could be written";
        bytes.remove_prefix(written);
    }
    return std::nullopt;
}

}  // namespace krm
