// Windows: the owner and the access list of the open handle (so the file
// judged is the file read), from GetSecurityInfo.
#include <windows.h>

#include <aclapi.h>

#include <string>

#include "secret_file_win32.h"
#include "text_win32.h"

namespace krm::platform {
namespace {

// Closes the handle on every way out of read_secret_file. It cannot be copied, as two owners would
// close the same handle twice.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that is the value
        // with nothing to close.
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// A security descriptor that GetSecurityInfo allocated.
class Descriptor {
public:
    Descriptor() = default;
    ~Descriptor() {
        if (sd_ != nullptr) LocalFree(sd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // GetSecurityInfo stores the address of its allocation here, and the destructor frees it.
    PSECURITY_DESCRIPTOR* out() { return &sd_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// A refusal carries a reason and no content; a successful read carries an empty reason.
SecretFileRead refused(std::string reason) {
    return {{}, std::move(reason)};
}

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // The wide text is converted to UTF-8 like the library's other strings. If Windows has no text
    // for the code, the number stands in: code 5 would read "error 5".
    std::string message = n > 0 ? win32::utf8(text, static_cast<int>(n)) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
    // SECURITY_MAX_SID_SIZE holds the longest SID there is, so one fixed buffer does for each type
    // asked about.
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// The groups that stand for "anyone" or "any user of this machine".
const char* broad_group(PSID sid) {
    const struct {
        WELL_KNOWN_SID_TYPE type;
        const char* name;
    } groups[] = {{WinWorldSid, "Everyone"},          {WinAuthenticatedUserSid, "Authenticated Users"},
                  {WinBuiltinUsersSid, "Users"},      {WinBuiltinGuestsSid, "Guests"},
                  {WinInteractiveSid, "INTERACTIVE"}, {WinAnonymousSid, "ANONYMOUS LOGON"}};
    for (const auto& g : groups)
        if (is_well_known(sid, g.type)) return g.name;
    return nullptr;
}

// One of these bits is enough. WRITE_DAC and WRITE_OWNER count because their holder can grant
// itself the right to write, and DELETE because a deleted file can be replaced by another.
constexpr ACCESS_MASK kChangeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER | DELETE;

// The broad group that the list lets change the file, or null.
const char* broad_writer(PACL dacl) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        // The entry types share this header but differ in what follows, so the type has to be
        // known before the cast to ACCESS_ALLOWED_ACE.
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Entries that only pass on to children do not apply to the file.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kChangeRights) == 0) continue;
        // SidStart is the first part of the SID, which runs on past the end of the struct inside
        // the entry; its address is therefore the SID's.
        if (const char* group = broad_group(&allowed->SidStart)) return group;
    }
    return nullptr;
}

// This process's user.
bool is_current_user(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    // TokenUser returns a TOKEN_USER whose Sid points to bytes further on in the same buffer, so
    // there must be room for both. If the query fails the answer is false, and the owner counts as
    // someone else.
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    return ok && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// Administrators and the system account can take over a file whoever owns it, so their ownership
// adds no one who could change it.
bool is_trusted_owner(PSID owner) {
    return is_current_user(owner) || is_well_known(owner, WinBuiltinAdministratorsSid) ||
           is_well_known(owner, WinLocalSystemSid);
}

// Gives an empty string when the file may be used. owner and dacl point into the memory that sd
// holds, so sd has to live until unsafe_because has returned.
std::string judge(HANDLE file, const std::string& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    Descriptor sd;
    const DWORD rc = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, sd.out());
    if (rc != ERROR_SUCCESS) return path + ": its permissions cannot be read (" + system_message(rc) + ")";
    const std::string why = win32::unsafe_because(owner, dacl);
    return why.empty() ? why : path + ": " + why;
}

bool read_all(HANDLE file, std::string& out, std::size_t max_bytes) {
    char buffer[512];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) return false;
        if (n == 0) return true;
        out.append(buffer, n);
        // Stops reading as soon as the limit is passed, so a huge file is not loaded whole. With
        // max_bytes 1000 the second piece brings the size to 1024; true is returned, and
        // read_secret_file refuses the file by its size.
        if (out.size() > max_bytes) return true;
    }
}

}  // namespace

std::string win32::unsafe_because(PSID owner, PACL dacl) {
    const std::string fix = "; let only its owner and administrators change it (Properties, Security)";
    // This test comes first because broad_writer reads through the pointer. A null list differs
    // from an empty one, which grants nothing and passes on to the owner test.
    if (dacl == nullptr) return "it has no access list, so anyone may change it" + fix;
    if (const char* group = broad_writer(dacl)) return std::string(group) + " may change it" + fix;
    // The owner matters even under a strict list, because Windows lets an owner rewrite the access
    // list.
    if (owner == nullptr || !is_trusted_owner(owner))
        return "it belongs to another user than this one or the administrators, who may change it at any time";
    return {};
}

SecretFileRead read_secret_file(const std::string& path, std::size_t max_bytes) {
    const std::wstring wide = win32::utf16(path);
    // READ_CONTROL is what GetSecurityInfo needs to read the owner and the list. Sharing for
    // reading alone keeps others from opening the file for writing while it is judged and read.
    const Handle file(CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return refused(path + ": cannot be opened (" + system_message(GetLastError()) + ")");
    // Pipes and consoles can be opened by name as well, but have no fixed content to judge.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return refused(path + ": not a regular file");
    // The verdict comes before the first byte is read, so a refused file's content does not enter
    // the result.
    if (std::string why = judge(file.get(), path); !why.empty()) return refused(std::move(why));

    SecretFileRead read;
    if (!read_all(file.get(), read.content, max_bytes))
        return refused(path + ": cannot be read (" + system_message(GetLastError()) + ")");
    if (read.content.size() > max_bytes)
        return refused(path + ": longer than " + std::to_string(max_bytes) + " bytes, which no such file is");
    return read;
}

}  // namespace krm::platform
