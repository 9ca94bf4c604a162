// The update DLL end to end, as a Windows program sees it: linked at load
// time, driven through its exports, against a device served on the Linux
// host and reached through Wine as a COM port. scripts/windows-test starts
// the far end for each suite:
//   FullUpdate    krm4420-devsim on COM6; KRM_TEST_IMAGE names the image
//   SilentDevice  a pty that never answers, on the port in KRM4420_MCU_PORT;
//                 KRM_TEST_WIRE_RECORD names the file that logs its input
//   DllExports, NoDevice  need no device
//   RuntimeEnvironment    krm4420-devsim in update mode on COM8 with a key of
//                 its own (KRM_TEST_UNLOCK_KEY); KRM4420_MCU_PORT and the key
//                 variables absent from the start-up environment
#include <gtest/gtest.h>
#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KRM4420_MCU_Update.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kAppOffset = 0x10000;
constexpr std::uint32_t kBlock = 1024;
constexpr auto kResponseTimeout = 2000ms;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

template <typename F>
auto timed(F&& f, std::chrono::milliseconds& elapsed) {
    const auto t0 = Clock::now();
    auto result = f();
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    return result;
}

Bytes read_file(const std::string& path) {
    Bytes out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            out.insert(out.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The wire, read independently of the library's codec: frames between 0xF1
// and 0xF2, escape pairs 0xF0 x standing for 0xF0 + x, a CRC-8 (poly 0x5A,
// MSB first, init 0) over the body as its last byte.

std::uint8_t crc8(const std::uint8_t* p, std::size_t n) {
    std::uint8_t c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80) ? static_cast<std::uint8_t>((c << 1) ^ 0x5A) : static_cast<std::uint8_t>(c << 1);
    }
    return c;
}

struct WireFrame {
    Bytes body;  // unescaped, CRC excluded
    bool crc_ok = false;
    std::uint8_t group() const { return body.size() > 1 ? body[1] : 0; }
    std::uint8_t command() const { return body.size() > 2 ? body[2] : 0; }
    std::uint32_t u32(std::size_t at) const {
        if (body.size() < at + 4) return 0;
        return body[at] | body[at + 1] << 8 | body[at + 2] << 16 | static_cast<std::uint32_t>(body[at + 3]) << 24;
    }
};

std::vector<WireFrame> split_frames(const Bytes& wire) {
    std::vector<WireFrame> frames;
    Bytes raw;
    bool inside = false;
    for (const std::uint8_t b : wire) {
        if (b == 0xF1) {
            inside = true;
            raw.clear();
        } else if (b == 0xF2 && inside) {
            inside = false;
            WireFrame f;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == 0xF0 && i + 1 < raw.size()) {
                    f.body.push_back(static_cast<std::uint8_t>(0xF0 + raw[++i]));
                } else {
                    f.body.push_back(raw[i]);
                }
            }
            if (!f.body.empty()) {
                const std::uint8_t crc = f.body.back();
                f.body.pop_back();
                f.crc_ok = crc8(f.body.data(), f.body.size()) == crc;
            }
            frames.push_back(f);
        } else if (inside) {
            raw.push_back(b);
        }
    }
    return frames;
}

TEST(WireReference, Crc8CheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(crc8(reinterpret_cast<const std::uint8_t*>(text), 9), 0xC6);
}

// ---------------------------------------------------------------------------

const char* const kExpectedExports[] = {"MCU_Update_Check_Start",   "MCU_Update_Connect",
                                        "MCU_Update_Disconnect",    "MCU_Update_DoCheck",
                                        "MCU_Update_DoUpdate",      "MCU_Update_EnterUpdateModeAndEraseFlash",
                                        "MCU_Update_Finish",        "MCU_Update_Get_DLL_Version",
                                        "MCU_Update_IsCheckFinish", "MCU_Update_IsUpdateFinish",
                                        "MCU_Update_LoadBinFile",   "MCU_Update_LoadBinFile_W",
                                        "MCU_Update_Reboot",        "MCU_Update_Start"};

TEST(DllExports, TheLoadedDllExportsExactlyTheFourteenFunctions) {
    // Linked at load time: the DLL is in the process before any call.
    const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleA("KRM4420_MCU_Update.dll"));
    ASSERT_NE(base, nullptr);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);

    std::vector<std::string> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        found.emplace_back(reinterpret_cast<const char*>(base + names[i]));
    const std::vector<std::string> expected(std::begin(kExpectedExports), std::end(kExpectedExports));
    EXPECT_EQ(found, expected);  // the name table is sorted
    EXPECT_EQ(exports->NumberOfFunctions, 14u) << "exports by ordinal only";

    const HMODULE dll = GetModuleHandleA("KRM4420_MCU_Update.dll");
    for (const char* name : kExpectedExports) EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
}

TEST(DllExports, VersionIsOneZero) {
    std::int32_t major = 0, minor = -1;
    MCU_Update_Get_DLL_Version(&major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
}

// ---------------------------------------------------------------------------

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name), old_(env(name)) { _putenv_s(name, value); }
    ~ScopedEnv() { _putenv_s(name_, old_.c_str()); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string old_;
};

TEST(NoDevice, ConnectFailsFastAndCommandsFailWithoutWaiting) {
    // COM9 is /dev/ttyS8 to Wine: absent on a test machine.
    ScopedEnv port("KRM4420_MCU_PORT", "COM9");
    std::chrono::milliseconds elapsed{};
    EXPECT_EQ(timed([] { return MCU_Update_Connect(); }, elapsed), -1);
    EXPECT_LT(elapsed, 1000ms);

    struct Case {
        const char* name;
        std::function<std::int32_t()> call;
        std::int32_t expected;
    } cases[] = {
        {"EnterUpdateModeAndEraseFlash", MCU_Update_EnterUpdateModeAndEraseFlash, -1},
        {"Start (no image)", MCU_Update_Start, -1},
        {"DoUpdate (no image)", MCU_Update_DoUpdate, -21},
        {"DoCheck (no image)", MCU_Update_DoCheck, -21},
        {"Finish (no image)", MCU_Update_Finish, -3},
        {"Reboot", MCU_Update_Reboot, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timed(c.call, elapsed), c.expected) << c.name;
        EXPECT_LT(elapsed, 1000ms) << c.name << " waited although no port is open";
    }
    MCU_Update_Disconnect();
}

// ---------------------------------------------------------------------------

// Threads of this process now running at THREAD_PRIORITY_TIME_CRITICAL.
int time_critical_threads() {
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
        if (e.th32OwnerProcessID != GetCurrentProcessId()) continue;
        const HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, e.th32ThreadID);
        if (t == nullptr) continue;
        if (GetThreadPriority(t) == THREAD_PRIORITY_TIME_CRITICAL) ++count;
        CloseHandle(t);
    }
    CloseHandle(snap);
    return count;
}

class SilentDevice : public testing::Test {
protected:
    void SetUp() override {
        record_ = env("KRM_TEST_WIRE_RECORD");
        image_ = env("KRM_TEST_IMAGE");
        if (record_.empty() || image_.empty())
            GTEST_FAIL() << "needs a silent line (KRM4420_MCU_PORT, KRM_TEST_WIRE_RECORD) and KRM_TEST_IMAGE";
    }
    std::vector<WireFrame> frames() const { return split_frames(read_file(record_)); }
    std::string record_, image_;
};

// Every request times out after 2000 ms; each function maps that to its own
// code, sends exactly one frame, and leaves its cursor where it was.
TEST_F(SilentDevice, EveryRequestTimesOutIntoItsFunctionsCode) {
    ASSERT_EQ(MCU_Update_Connect(), 1);
    EXPECT_EQ(time_critical_threads(), 1) << "the receiver runs at time-critical priority";
    char id[11] = {};
    ASSERT_EQ(MCU_Update_LoadBinFile(image_.c_str(), id, sizeof id), 1);
    ASSERT_EQ(MCU_Update_Start(), 1);
    ASSERT_EQ(MCU_Update_Check_Start(), 1);

    struct Step {
        const char* name;
        std::function<std::int32_t()> call;
        std::int32_t expected;
        std::uint8_t group, command;
        std::uint32_t address;  // of a memory command, else 0
    } steps[] = {
        {"EnterUpdateModeAndEraseFlash (GetMode)", MCU_Update_EnterUpdateModeAndEraseFlash, -1, 0x02, 0x01, 0},
        {"DoUpdate (WriteMemory)", MCU_Update_DoUpdate, -23, 0x03, 0x04, 0x08010000},
        {"DoUpdate again: same block", MCU_Update_DoUpdate, -23, 0x03, 0x04, 0x08010000},
        {"DoCheck (ReadMemory)", MCU_Update_DoCheck, -25, 0x02, 0x04, 0x08010000},
        {"Finish (WriteMemory of the ID block)", MCU_Update_Finish, -3, 0x03, 0x04, 0x0800FFE0},
        {"Reboot", MCU_Update_Reboot, 0, 0x03, 0x06, 0},
    };
    std::size_t sent = frames().size();
    for (const Step& s : steps) {
        std::chrono::milliseconds elapsed{};
        EXPECT_EQ(timed(s.call, elapsed), s.expected) << s.name;
        EXPECT_GE(elapsed, kResponseTimeout - 100ms) << s.name;
        EXPECT_LT(elapsed, kResponseTimeout + 1500ms) << s.name;

        ASSERT_TRUE(eventually([&] { return frames().size() >= sent + 1; })) << s.name << ": nothing on the wire";
        const auto all = frames();
        ASSERT_EQ(all.size(), sent + 1) << s.name << ": one request, no retries";
        const WireFrame& f = all.back();
        EXPECT_TRUE(f.crc_ok) << s.name;
        ASSERT_GE(f.body.size(), 3u) << s.name;
        EXPECT_EQ(f.body[0], 0x03) << s.name;
        EXPECT_EQ(f.group(), s.group) << s.name;
        EXPECT_EQ(f.command(), s.command) << s.name;
        if (s.address != 0) {
            EXPECT_EQ(f.u32(3), s.address) << s.name;
        }
        sent = all.size();
    }

    std::int32_t percent = -1;
    EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), 0);
    EXPECT_EQ(percent, 0) << "a failed block must not advance the programming pass";
    percent = -1;
    EXPECT_EQ(MCU_Update_IsCheckFinish(&percent), 0);
    EXPECT_EQ(percent, 0) << "a failed block must not advance the verify pass";

    std::chrono::milliseconds elapsed{};
    timed(
        [] {
            MCU_Update_Disconnect();
            return 0;
        },
        elapsed);
    EXPECT_LT(elapsed, 1000ms) << "the receiver is stopped within one read time-out";
    EXPECT_TRUE(eventually([] { return time_critical_threads() == 0; }));
}

// ---------------------------------------------------------------------------

// A host program that sets the library's variables after it started, with
// SetEnvironmentVariableW, is heard: the port it names is opened and the key
// file it names is what the unlock sends. (The C runtime's copy of the
// environment, which getenv reads, never hears of it.)
class RuntimeEnvironment : public testing::Test {
protected:
    void SetUp() override {
        key_ = env("KRM_TEST_UNLOCK_KEY");
        if (key_.empty()) GTEST_FAIL() << "needs krm4420-devsim on COM8 and its key in KRM_TEST_UNLOCK_KEY";
        for (const wchar_t* name : kVariables) {
            ASSERT_EQ(GetEnvironmentVariableW(name, nullptr, 0), 0u) << "set before the start";
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
        }
        wchar_t dir[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, dir);
        key_file_ = std::wstring(dir) + L"krm4420 board key.txt";
        const HANDLE h = CreateFileW(key_file_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const std::string text = key_ + "\r\n";
        DWORD written = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(h);
    }
    void TearDown() override {
        MCU_Update_Disconnect();
        for (const wchar_t* name : kVariables) SetEnvironmentVariableW(name, nullptr);
        DeleteFileW(key_file_.c_str());
    }

    static constexpr const wchar_t* kVariables[] = {L"KRM4420_MCU_PORT", L"KRM4420_UNLOCK_KEY",
                                                    L"KRM4420_UNLOCK_KEY_FILE"};
    std::string key_;
    std::wstring key_file_;
};

TEST_F(RuntimeEnvironment, PortAndKeyFileSetAfterTheStartAreHeard) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KRM4420_MCU_PORT", L"COM8"));
    EXPECT_EQ(std::getenv("KRM4420_MCU_PORT"), nullptr) << "the C runtime heard of it: the test shows nothing";
    ASSERT_EQ(MCU_Update_Connect(), 1) << "COM8 was not opened: the default COM6 has no device";
    // The build's key is not this device's.
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), MCU_UPDATE_ENTER_UNLOCK_FAILED);

    ASSERT_TRUE(SetEnvironmentVariableW(L"KRM4420_UNLOCK_KEY_FILE", key_file_.c_str()));
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1) << "the key file was not heard";
    MCU_Update_Disconnect();

    // A key in the variable itself, as text, is heard the same way: the
    // file's name goes and a wrong key comes.
    ASSERT_TRUE(SetEnvironmentVariableW(L"KRM4420_UNLOCK_KEY_FILE", nullptr));
    ASSERT_TRUE(SetEnvironmentVariableW(L"KRM4420_UNLOCK_KEY", L"000000000000"));
    ASSERT_EQ(MCU_Update_Connect(), 1);
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), MCU_UPDATE_ENTER_UNLOCK_FAILED);
}

TEST_F(RuntimeEnvironment, AMissingKeyFileFailsTheConnectBeforeThePort) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"KRM4420_MCU_PORT", L"COM8"));
    const std::wstring missing = key_file_ + L".missing";
    ASSERT_TRUE(SetEnvironmentVariableW(L"KRM4420_UNLOCK_KEY_FILE", missing.c_str()));
    EXPECT_EQ(MCU_Update_Connect(), -1);
    ASSERT_TRUE(SetEnvironmentVariableW(L"KRM4420_UNLOCK_KEY_FILE", key_file_.c_str()));
    EXPECT_EQ(MCU_Update_Connect(), 1) << "the port was left held by the refused connect";
}

class FullUpdate : public testing::Test {
protected:
    void SetUp() override {
        image_ = env("KRM_TEST_IMAGE");
        if (image_.empty()) GTEST_FAIL() << "needs the simulated device on COM6 and KRM_TEST_IMAGE";
        bytes_ = read_file(image_);
        ASSERT_GT(bytes_.size(), kAppOffset);
    }
    std::string image_;
    Bytes bytes_;
};

// Runs a pass to its end the way the utility does: one block, one progress
// query. Returns the number of blocks; checks that progress only grows.
int run_pass(std::int32_t (*step)(), std::int32_t (*progress)(std::int32_t*), const char* name) {
    int blocks = 0;
    std::int32_t last = 0;
    for (;;) {
        const std::int32_t r = step();
        EXPECT_EQ(r, 1) << name << " block " << blocks;
        if (r != 1) return blocks;
        ++blocks;
        std::int32_t percent = -1;
        const std::int32_t finished = progress(&percent);
        EXPECT_GE(percent, last) << name << " block " << blocks;
        EXPECT_LE(percent, 100);
        last = percent;
        if (finished == 1) {
            EXPECT_EQ(percent, 100);
            return blocks;
        }
        EXPECT_EQ(finished, 0);
        if (blocks > 100000) return blocks;
    }
}

TEST_F(FullUpdate, ProgramsAndVerifiesTheImage) {
    ASSERT_EQ(MCU_Update_Connect(), 1);

    // The 16-bit loader as well: the ID comes back character for character.
    std::wstring wide_path(image_.begin(), image_.end());
    wchar_t wide_id[11] = {};
    ASSERT_EQ(MCU_Update_LoadBinFile_W(wide_path.c_str(), wide_id, 11), 1);
    char id[11] = {};
    ASSERT_EQ(MCU_Update_LoadBinFile(image_.c_str(), id, sizeof id), 1);
    const std::string expected_id(reinterpret_cast<const char*>(bytes_.data()) + 0xFFE0, 8);
    EXPECT_EQ(std::string(id), expected_id.c_str());
    EXPECT_EQ(std::wstring(wide_id), std::wstring(expected_id.begin(), expected_id.end()).c_str());

    ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    const int expected_blocks = static_cast<int>((bytes_.size() - kAppOffset + kBlock - 1) / kBlock);

    ASSERT_EQ(MCU_Update_Start(), 1);
    EXPECT_EQ(run_pass(MCU_Update_DoUpdate, MCU_Update_IsUpdateFinish, "update"), expected_blocks);
    EXPECT_EQ(MCU_Update_DoUpdate(), -22) << "the pass is over";

    ASSERT_EQ(MCU_Update_Check_Start(), 1);
    EXPECT_EQ(run_pass(MCU_Update_DoCheck, MCU_Update_IsCheckFinish, "check"), expected_blocks);

    EXPECT_EQ(MCU_Update_Finish(), 1);
    EXPECT_EQ(MCU_Update_Reboot(), 1);
    MCU_Update_Disconnect();
    // The flash itself is compared with the image by the test script, from
    // the file the simulated device saves when it stops.
}

}  // namespace
