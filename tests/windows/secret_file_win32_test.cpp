// Key files on Windows: refused when the access list lets a group of every
// user change them, when there is no list at all, or when another user owns
// them. A file's list is set with the security API; the judgement of lists
// that a file system might not keep is tried on lists made in memory.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>

#include <string>

#include "secret_file_win32.h"

namespace {

constexpr std::size_t kLimit = 64;

// The result ends with a backslash: file names are appended directly, and the last test passes it
// unchanged as a directory.
std::wstring temp_dir() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    return std::wstring(buffer, n);
}

// Converts in two calls: the first only measures, the second fills a string of that size. Because
// the input length is passed explicitly, no terminator is counted or written. The UTF-8 size can
// differ from the UTF-16 one: a single U+00E9 unit gives n = 2.
std::string utf8(const std::wstring& text) {
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// A key file in the temporary folder that lasts as long as the object. Copying is disabled because
// two objects would delete the same path.
class KeyFile {
public:
    explicit KeyFile(const std::wstring& name) : path_(temp_dir() + name) {
        // Share mode 0 refuses other opens while this handle exists, so it is closed before the
        // constructor returns and the tests read the file.
        const HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        // 14 is the twelve key characters plus CR and LF. The first test expects all of them back,
        // line end included.
        WriteFile(h, "a1b2c3d4e5f6\r\n", 14, &written, nullptr);
        CloseHandle(h);
    }
    ~KeyFile() { DeleteFileW(path_.c_str()); }
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;
    const std::wstring& path() const { return path_; }

    // Replaces the file's access list with one that grants `who` the rights.
    bool grant_only(WELL_KNOWN_SID_TYPE who, DWORD rights) const {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        if (!CreateWellKnownSid(who, nullptr, sid, &size)) return false;
        EXPLICIT_ACCESSW access{};
        access.grfAccessPermissions = rights;
        access.grfAccessMode = SET_ACCESS;
        access.grfInheritance = NO_INHERITANCE;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        // With TRUSTEE_IS_SID this field carries a pointer to the SID, not a name. It points into
        // the local buffer, which must stay alive until SetEntriesInAclW has built the list.
        access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
        PACL acl = nullptr;
        // Passing no old list makes the new one hold this single entry. The API allocates it, so
        // it is released with LocalFree once the file has been given its own copy.
        if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return false;
        const DWORD rc = set_list(acl);
        LocalFree(acl);
        return rc == ERROR_SUCCESS;
    }

private:
    DWORD set_list(PACL acl) const {
        // The API takes a non-const name, hence the local copy. The protected flag blocks
        // inheritance: without it, inheritable entries of the temporary folder would join the list
        // and the test would no longer judge one entry alone. Owner and group stay as they are.
        std::wstring path = path_;
        return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     acl, nullptr);
    }
    std::wstring path_;
};

TEST(SecretFileWin32, AFileOfOnesOwnIsRead) {
    const KeyFile file(L"krm_key_own.txt");
    const auto read = krm::platform::read_secret_file(utf8(file.path()), kLimit);
    EXPECT_TRUE(read) << read.refusal;
    EXPECT_EQ(read.content, "a1b2c3d4e5f6\r\n");
}

// Read access alone is no ground for refusal, however wide the group; what counts is the right to
// change the file.
TEST(SecretFileWin32, ReadableByEveryoneIsRead) {
    const KeyFile file(L"krm_key_readable.txt");
    ASSERT_TRUE(file.grant_only(WinWorldSid, GENERIC_READ));
    const auto read = krm::platform::read_secret_file(utf8(file.path()), kLimit);
    EXPECT_TRUE(read) << read.refusal;
}

// What Wine keeps of an access list on a Unix file system is what mode bits
// can say: the owner's rights and Everyone's. So the file itself is tried
// with Everyone, and every other list below in memory.
TEST(SecretFileWin32, RefusedWhenEveryoneMayChangeIt) {
    const KeyFile file(L"krm_key_shared.txt");
    ASSERT_TRUE(file.grant_only(WinWorldSid, GENERIC_ALL));
    const auto read = krm::platform::read_secret_file(utf8(file.path()), kLimit);
    EXPECT_FALSE(read);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the refusal must open with the path and reason, but may go on. A refused read must also hand
    // back no content.
    EXPECT_EQ(read.refusal.rfind(utf8(file.path()) + ": Everyone may change it", 0), 0u) << read.refusal;
    EXPECT_EQ(read.content, "");
}

// A SID of this process's user, or of a well-known group.
struct Sid {
    // The SID is stored inside the object, so it can be returned by value. The pointer from get()
    // is valid only while that object lives.
    BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
    PSID get() { return bytes; }

    static Sid well_known(WELL_KNOWN_SID_TYPE type) {
        Sid sid;
        DWORD size = sizeof sid.bytes;
        CreateWellKnownSid(type, nullptr, sid.bytes, &size);
        return sid;
    }
    static Sid current_user() {
        Sid sid;
        HANDLE token = nullptr;
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
        BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
        CloseHandle(token);
        // User.Sid points into the local buffer, behind the TOKEN_USER structure, so it is copied
        // into the result before the buffer goes out of scope.
        const PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
        CopySid(sizeof sid.bytes, sid.bytes, user);
        return sid;
    }
};

struct ListCase {
    // Also becomes the suffix of the generated test's name, so it must be unique and made of
    // letters and digits.
    const char* name;
    WELL_KNOWN_SID_TYPE who;
    DWORD rights;
    DWORD inheritance;
    const char* words;  // of the reason; null: safe
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

// The refused rows go beyond plain writing. WRITE_DAC lets its holder grant itself further rights,
// WRITE_OWNER leads to the same through ownership, and DELETE allows the file to be replaced. Each
// is therefore tried without any write right beside it.
const ListCase kListCases[] = {
    {"EveryoneMayWrite", WinWorldSid, FILE_WRITE_DATA | FILE_READ_DATA, NO_INHERITANCE, "Everyone may change it"},
    {"UsersMayAppend", WinBuiltinUsersSid, FILE_APPEND_DATA, NO_INHERITANCE, "Users may change it"},
    {"AuthenticatedUsersMayWrite", WinAuthenticatedUserSid, GENERIC_WRITE, NO_INHERITANCE,
     "Authenticated Users may change it"},
    {"GuestsMayDoAnything", WinBuiltinGuestsSid, GENERIC_ALL, NO_INHERITANCE, "Guests may change it"},
    {"InteractiveMayChangeThePermissions", WinInteractiveSid, WRITE_DAC, NO_INHERITANCE, "INTERACTIVE may change it"},
    {"AnonymousMayTakeOwnership", WinAnonymousSid, WRITE_OWNER, NO_INHERITANCE, "ANONYMOUS LOGON may change it"},
    {"EveryoneMayDelete", WinWorldSid, DELETE, NO_INHERITANCE, "Everyone may change it"},
    {"EveryoneMayRead", WinWorldSid, GENERIC_READ, NO_INHERITANCE, nullptr},
    {"UsersMayReadAndRun", WinBuiltinUsersSid, FILE_GENERIC_READ | FILE_EXECUTE, NO_INHERITANCE, nullptr},
    // A folder's entry that only its new files inherit does not apply to it.
    {"OnlyForChildren", WinBuiltinUsersSid, GENERIC_ALL, INHERIT_ONLY | OBJECT_INHERIT_ACE, nullptr},
    {"AdministratorsMayDoAnything", WinBuiltinAdministratorsSid, GENERIC_ALL, NO_INHERITANCE, nullptr},
};

class AccessList : public testing::TestWithParam<ListCase> {};

TEST_P(AccessList, SafeUnlessAGroupOfEveryUserMayChangeTheFile) {
    const ListCase& c = GetParam();
    // Both SIDs are named locals because the entries below store raw pointers into them until the
    // list is built.
    Sid owner = Sid::current_user();
    Sid who = Sid::well_known(c.who);
    EXPLICIT_ACCESSW access[2]{};
    // The owner's full access is in every case, so a row expected to pass also shows that this
    // entry raises no objection. Its inheritance field stays zero, which is NO_INHERITANCE.
    access[0].grfAccessPermissions = GENERIC_ALL;  // the owner's own entry, as Windows makes it
    access[0].grfAccessMode = SET_ACCESS;
    access[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(owner.get());
    access[1].grfAccessPermissions = c.rights;
    access[1].grfAccessMode = SET_ACCESS;
    access[1].grfInheritance = c.inheritance;
    access[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(who.get());
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(2, access, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    // The reason is kept as a string of its own, so the list can be freed before the checks.
    const std::string why = krm::platform::win32::unsafe_because(owner.get(), acl);
    LocalFree(acl);
    if (c.words == nullptr) {
        EXPECT_EQ(why, "");
    } else {
        // Only the beginning is compared: for UsersMayAppend the reason must start with "Users may
        // change it", and anything after that is left open.
        EXPECT_EQ(why.rfind(c.words, 0), 0u) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AccessList, testing::ValuesIn(kListCases),
                         [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(AccessListOwner, NoListOrAnotherOwnerIsUnsafe) {
    Sid user = Sid::current_user();
    // In Windows a null list grants everyone full access, while an empty list grants nobody
    // anything. The two must not be confused, so null is tried here and the empty list below.
    EXPECT_EQ(krm::platform::win32::unsafe_because(user.get(), nullptr).rfind("it has no access list", 0), 0u);

    // Room for the header alone: a valid list with no entries. Since it grants nothing, any
    // objection in the cases below comes from the owner.
    PACL empty = static_cast<PACL>(LocalAlloc(LPTR, sizeof(ACL)));
    ASSERT_TRUE(InitializeAcl(empty, sizeof(ACL), ACL_REVISION));
    struct Case {
        WELL_KNOWN_SID_TYPE owner;
        bool safe;
    } cases[] = {{WinBuiltinAdministratorsSid, true},
                 {WinLocalSystemSid, true},
                 {WinLocalServiceSid, false},
                 {WinBuiltinUsersSid, false}};
    // Administrators and the local system are accepted as owners besides the user; another service
    // account or a group of ordinary users is not.
    for (const Case& c : cases) {
        Sid owner = Sid::well_known(c.owner);
        const std::string why = krm::platform::win32::unsafe_because(owner.get(), empty);
        EXPECT_EQ(why.empty(), c.safe) << c.owner << ": " << why;
    }
    EXPECT_EQ(krm::platform::win32::unsafe_because(user.get(), empty), "") << "the user's own file";
    LocalFree(empty);
}

TEST(SecretFileWin32, MissingFileAndDirectoryAreRefused) {
    // The missing file must give the specific reason; for the directory below, any refusal will
    // do.
    EXPECT_NE(krm::platform::read_secret_file(utf8(temp_dir() + L"krm_no_such_key.txt"), kLimit)
                  .refusal.find("cannot be opened"),
              std::string::npos);
    EXPECT_FALSE(krm::platform::read_secret_file(utf8(temp_dir()), kLimit));
}

}  // namespace
