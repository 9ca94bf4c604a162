// The Win32 serial backend against a real line: a Linux pty whose far end
// echoes every byte (pty_peer.py --mode echo), reached through Wine as the
// port named by KRM_TEST_ECHO_PORT (COM6 when unset).
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "serial_port_win32.h"

namespace {

using namespace std::chrono_literals;
using krm::platform::PortError;
using krm::platform::ReadResult;
using krm::platform::SerialPort;
using Clock = std::chrono::steady_clock;

// Unset and empty variables both give COM6, so a script can clear the name without removing the
// variable.
std::string echo_port() {
    const char* name = std::getenv("KRM_TEST_ECHO_PORT");
    return name != nullptr && *name != '\0' ? name : "COM6";
}

// Lets a test set up and read back line state with raw Win32 calls, independently of the library
// code it checks. The port still owns the handle, so it must not be closed here or used after the
// port is gone.
HANDLE as_handle(SerialPort& p) {
    return krm::platform::win32::native_handle(p);
}

// Returns null when the open fails. The error is copied to why on success as well, so the returned
// pointer is what tells the two apart.
std::unique_ptr<SerialPort> open_port(const std::string& name, PortError* why = nullptr) {
    PortError error;
    std::unique_ptr<SerialPort> port = krm::platform::os_port_opener()->open(name, error);
    if (why != nullptr) *why = error;
    return port;
}

// Drops the error detail. The OpenEchoPort fixture has a member of the same name that hides this
// one, hence the leading :: in its tests.
bool configure(SerialPort& port) {
    PortError error;
    return port.configure_line(error);
}

bool write_all(SerialPort& port, const std::uint8_t* data, std::size_t length) {
    PortError error;
    return port.write_all(data, length, error);
}

// Wine's ntdll exports wine_get_version; Windows' does not.
bool running_under_wine() {
    // GetModuleHandleA takes no reference on the module, so there is nothing to free.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Polls until pred holds or the deadline passes; returns pred's last value.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        // One more call after the deadline, so a condition that came true during the last sleep
        // still counts.
        if (Clock::now() > deadline) return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Holds a port for one scope and closes it at the closing brace, which the tests below use to
// order opens and closes. get() dereferences without a check, so assert is_open() first.
class Port {
public:
    explicit Port(const std::string& name) : port_(open_port(name)) {}
    SerialPort& get() const { return *port_; }
    bool is_open() const { return port_ != nullptr; }

private:
    std::unique_ptr<SerialPort> port_;
};

// The parameter is the prefix put before the port name: nothing, or the Win32 device namespace.
class OpenByName : public testing::TestWithParam<std::string> {};

TEST_P(OpenByName, OpensTheEchoPort) {
    const std::string name = GetParam() + echo_port();
    Port port(name);
    EXPECT_TRUE(port.is_open()) << name;
}

// The lambda supplies readable suffixes because gtest allows only letters, digits and underscores
// in test names, which rules out the backslashes of the prefix.
INSTANTIATE_TEST_SUITE_P(PlainAndDeviceNamespace, OpenByName, testing::Values("", "\\\\.\\"),
                         [](const auto& info) { return info.param.empty() ? "Plain" : "DeviceNamespace"; });

TEST(OpenPort, FailsForAPortThatDoesNotExist) {
    // COM9 is /dev/ttyS8 to Wine, which a test machine does not have.
    for (const char* name : {"COM9", "\\\\.\\COM9", "NOSUCHPORT"}) {
        PortError error;
        EXPECT_EQ(open_port(name, &error), nullptr) << name;
        EXPECT_EQ(error.kind, PortError::Kind::NotFound) << name << ": " << error.message;
        // The message has to quote the name exactly as it was passed, prefix included.
        EXPECT_NE(error.message.find(name), std::string::npos) << error.message;
    }
}

TEST(OpenPort, IsExclusiveWhileHeld) {
    // A Windows serial driver refuses a second open of a port opened without
    // sharing; Wine opens a tty as often as asked.
    if (running_under_wine()) GTEST_SKIP() << "Wine does not enforce exclusive opens of a serial device";
    {
        Port first(echo_port());
        // Fatal, because if the first open failed, a failing second open would prove nothing about
        // exclusivity.
        ASSERT_TRUE(first.is_open());
        // Both spellings name the same device, so holding it under one must block the other as
        // well.
        for (const std::string& name : {echo_port(), "\\\\.\\" + echo_port()}) {
            Port second(name);
            EXPECT_FALSE(second.is_open()) << name << " opened twice";
        }
    }
    Port again(echo_port());
    EXPECT_TRUE(again.is_open()) << "closing did not release the port";
}

// Opens the echo port but leaves it unconfigured, because some tests must first put the line into
// a different state. Tests that exchange bytes call configure() themselves.
class OpenEchoPort : public testing::Test {
protected:
    void SetUp() override {
        port_ = open_port(echo_port());
        ASSERT_NE(port_, nullptr) << "no echo peer on " << echo_port();
    }
    void TearDown() override { port_.reset(); }
    void configure() {
        ASSERT_TRUE(::configure(*port_));
        // Drops bytes left from earlier traffic, so the counts in bytes_waiting() start at zero.
        port_->purge();
    }
    std::unique_ptr<SerialPort> port_;
};

TEST_F(OpenEchoPort, ConfigureSetsLineFormatAndModemLinesOnly) {
    // Start from a line that differs in every field the library sets.
    DCB before{};
    before.DCBlength = sizeof before;
    ASSERT_TRUE(GetCommState(as_handle(*port_), &before));
    before.BaudRate = CBR_9600;
    before.ByteSize = 7;
    before.Parity = EVENPARITY;
    before.StopBits = TWOSTOPBITS;
    before.fParity = TRUE;
    before.fDtrControl = DTR_CONTROL_ENABLE;
    before.fRtsControl = RTS_CONTROL_ENABLE;
    ASSERT_TRUE(SetCommState(as_handle(*port_), &before));
    // Read back what the driver really accepted. The comparisons at the end use this copy, so a
    // field the driver adjusted by itself is not blamed on configure.
    ASSERT_TRUE(GetCommState(as_handle(*port_), &before));
    ASSERT_EQ(before.BaudRate, static_cast<DWORD>(CBR_9600)) << "the line cannot hold a distinct start state";

    ASSERT_TRUE(::configure(*port_));

    DCB after{};
    after.DCBlength = sizeof after;
    ASSERT_TRUE(GetCommState(as_handle(*port_), &after));
    EXPECT_EQ(after.BaudRate, 115200u);
    EXPECT_EQ(after.ByteSize, 8);
    EXPECT_EQ(after.Parity, NOPARITY);
    EXPECT_EQ(after.StopBits, ONESTOPBIT);
    EXPECT_EQ(after.fParity, 0u);
    // A pty has no modem lines; Wine then reports DTR and RTS as enabled
    // whatever was set, so only Windows can show the two fields.
    if (!running_under_wine()) {
        EXPECT_EQ(after.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
        EXPECT_EQ(after.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    } else {
        std::printf("[   NOTE   ] DTR/RTS control not checked: Wine cannot read them back from a pty\n");
    }
    // Everything else is left as the driver reported it.
    EXPECT_EQ(after.fBinary, before.fBinary);
    EXPECT_EQ(after.fOutxCtsFlow, before.fOutxCtsFlow);
    EXPECT_EQ(after.fOutxDsrFlow, before.fOutxDsrFlow);
    EXPECT_EQ(after.fDsrSensitivity, before.fDsrSensitivity);
    EXPECT_EQ(after.fOutX, before.fOutX);
    EXPECT_EQ(after.fInX, before.fInX);
    EXPECT_EQ(after.XonChar, before.XonChar);
    EXPECT_EQ(after.XoffChar, before.XoffChar);
    EXPECT_EQ(after.EofChar, before.EofChar);
}

TEST_F(OpenEchoPort, ConfigureSetsTheFiveTimeouts) {
    // All five values differ from the ones expected below, so a time-out that configure forgot to
    // set shows up.
    COMMTIMEOUTS other{1, 2, 3, 4, 5};
    ASSERT_TRUE(SetCommTimeouts(as_handle(*port_), &other));

    ASSERT_TRUE(::configure(*port_));

    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(as_handle(*port_), &t));
    // Win32 adds multiplier times byte count to the constant: a one-byte read gets 100 * 1 + 500 =
    // 600 ms, and a write gets 1500 ms whatever its length. The interval time-out runs only
    // between bytes, so it does not shorten the wait on a silent line.
    EXPECT_EQ(t.ReadIntervalTimeout, 500u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 100u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 500u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1500u);
}

TEST_F(OpenEchoPort, ReadOnAQuietLineGivesUpAfter600Ms) {
    configure();
    std::uint8_t byte = 0;
    const auto t0 = Clock::now();
    EXPECT_EQ(port_->read_byte(byte), ReadResult::TimedOut);
    const auto elapsed = Clock::now() - t0;
    // The lower bound allows 50 ms for coarse timers; the upper one is loose because a busy
    // machine may wake the thread late.
    EXPECT_GE(elapsed, 550ms);
    EXPECT_LT(elapsed, 1500ms);
}

TEST_F(OpenEchoPort, AllByteValuesGoOutAndComeBackUnchanged) {
    configure();
    // Covers the values a terminal layer may swallow or translate, such as XON, XOFF, carriage
    // return and line feed.
    std::array<std::uint8_t, 256> sent{};
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(::write_all(*port_, sent.data(), sent.size()));

    // Waits with >= so that surplus bytes also end the wait; the exact count is checked next.
    ASSERT_TRUE(eventually([&] { return port_->bytes_waiting() >= sent.size(); }))
        << "only " << port_->bytes_waiting() << " bytes came back";
    EXPECT_EQ(port_->bytes_waiting(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        std::uint8_t byte = 0;
        // A missing byte ends the test, while a wrong value is only recorded, so one run lists
        // every altered byte.
        ASSERT_EQ(port_->read_byte(byte), ReadResult::Byte) << "byte " << i;
        EXPECT_EQ(byte, sent[i]) << "byte " << i;
    }
    EXPECT_EQ(port_->bytes_waiting(), 0u);
}

TEST_F(OpenEchoPort, PurgeDiscardsWhatIsWaiting) {
    configure();
    const std::uint8_t data[] = {0xF1, 0x03, 0x02, 0x01, 0x00, 0xF2};
    ASSERT_TRUE(::write_all(*port_, data, sizeof data));
    // The whole echo must be back before the purge, or late bytes would arrive after it and fail
    // the checks below.
    ASSERT_TRUE(eventually([&] { return port_->bytes_waiting() == sizeof data; }));

    port_->purge();

    EXPECT_EQ(port_->bytes_waiting(), 0u);
    std::uint8_t byte = 0;
    // Checks by an actual read that nothing is left, not only by the count.
    EXPECT_EQ(port_->read_byte(byte), ReadResult::TimedOut);
}

// Every Windows error a port operation can meet turns into a kind a program
// can act on and a sentence that names the port.
TEST(PortError, WindowsErrorsTurnIntoKindsAndSentences) {
    using krm::platform::win32::Operation;
    using krm::platform::win32::port_error;
    // The kind can depend on the operation as well as the code: ERROR_ACCESS_DENIED means Busy on
    // Open but AccessDenied on Write. words is a fragment the message must contain, not its full
    // text.
    struct Case {
        DWORD code;
        Operation operation;
        PortError::Kind kind;
        const char* words;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, Operation::Open, PortError::Kind::NotFound, "no such port"},
        {ERROR_PATH_NOT_FOUND, Operation::Open, PortError::Kind::NotFound, "no such port"},
        {ERROR_ACCESS_DENIED, Operation::Open, PortError::Kind::Busy, "in use by another program"},
        {ERROR_ACCESS_DENIED, Operation::Write, PortError::Kind::AccessDenied, "access denied"},
        {ERROR_SHARING_VIOLATION, Operation::Open, PortError::Kind::Busy, "in use"},
        {ERROR_INVALID_FUNCTION, Operation::Configure, PortError::Kind::NotASerialPort, "not a serial port"},
        {ERROR_INVALID_NAME, Operation::Open, PortError::Kind::BadName, "not a valid port name"},
        {ERROR_DEVICE_NOT_CONNECTED, Operation::Read, PortError::Kind::Gone, "gone"},
        {ERROR_OPERATION_ABORTED, Operation::Write, PortError::Kind::Gone, "gone"},
        {ERROR_INVALID_HANDLE, Operation::Read, PortError::Kind::Gone, "gone"},
        {ERROR_NOT_ENOUGH_MEMORY, Operation::Open, PortError::Kind::Other, "failed"},
    };
    for (const Case& c : cases) {
        const PortError e = port_error(c.code, c.operation, "COM7");
        EXPECT_EQ(e.kind, c.kind) << c.code;
        EXPECT_EQ(e.os_code, static_cast<int>(c.code));
        // rfind starting at position 0 can match only there, so this is a prefix test.
        EXPECT_EQ(e.message.rfind("COM7: ", 0), 0u) << e.message;
        EXPECT_NE(e.message.find(c.words), std::string::npos) << e.message;
    }
}

// Other programs share the port: closing it puts back the line settings and
// time-outs that configuring it found.
TEST(ClosePort, PutsTheLineBackAsItWasFound) {
    // Declared outside the blocks because it is compared after both ports have closed.
    DCB found{};
    found.DCBlength = sizeof found;
    {
        Port port(echo_port());
        ASSERT_TRUE(port.is_open());
        ASSERT_TRUE(GetCommState(as_handle(port.get()), &found));
        found.BaudRate = CBR_9600;
        found.ByteSize = 7;
        found.Parity = EVENPARITY;
        // Set through the raw handle without calling configure, so the next block finds a line
        // that differs from the library's own settings.
        ASSERT_TRUE(SetCommState(as_handle(port.get()), &found));
        ASSERT_TRUE(GetCommState(as_handle(port.get()), &found));
        ASSERT_EQ(found.BaudRate, static_cast<DWORD>(CBR_9600)) << "the line cannot hold a distinct state";
    }
    {
        Port port(echo_port());
        ASSERT_TRUE(port.is_open());
        // Changes the line; the closing brace then closes the port, which is the step under test.
        ASSERT_TRUE(::configure(port.get()));
    }
    // Opened without configuring, so the state read below is what the previous close left.
    Port again(echo_port());
    ASSERT_TRUE(again.is_open());
    DCB after{};
    after.DCBlength = sizeof after;
    ASSERT_TRUE(GetCommState(as_handle(again.get()), &after));
    // As the line held them (a pty under Wine keeps the rate but not every
    // format field).
    EXPECT_EQ(after.BaudRate, found.BaudRate);
    EXPECT_EQ(after.ByteSize, found.ByteSize);
    EXPECT_EQ(after.Parity, found.Parity);
    EXPECT_EQ(after.StopBits, found.StopBits);
}

TEST(ReceiverThread, RunsAtTimeCriticalPriority) {
    std::atomic<bool> raised{false};
    // The value GetThreadPriority returns on failure, so a thread that never stored a result
    // cannot pass.
    std::atomic<int> seen{THREAD_PRIORITY_ERROR_RETURN};
    std::thread t([&] {
        // Holds the thread until its priority has been set, otherwise it could read the old one.
        // The wait is bounded, so join() cannot hang on it.
        eventually([&] { return raised.load(); });
        seen = GetThreadPriority(GetCurrentThread());
    });
    krm::platform::set_receiver_priority(t);
    raised = true;
    // Joining before the check guarantees that seen holds the thread's final value.
    t.join();
    EXPECT_EQ(seen.load(), THREAD_PRIORITY_TIME_CRITICAL);
}

}  // namespace
