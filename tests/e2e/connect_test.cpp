// Connect, disconnect, the receiver thread and a port that goes away.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "krm4420_version.h"
#include "port_holder.h"

// The program that connects from a process of its own.
const char* krm_connect_probe_path();

namespace krm::test {
namespace {

using namespace std::chrono_literals;

int thread_count() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// Descriptors of this process that are open on `path`.
int descriptors_on(const std::string& path) {
    const auto target = std::filesystem::canonical(path);
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == target) ++n;
    }
    return n;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(Version, IsOneZeroAndNeedsBothPointers) {
    std::int32_t major = 0, minor = 7;
    MCU_Update_Get_DLL_Version(&major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    // The build's one version, which the programs and resources show too.
    EXPECT_EQ(major, KRM4420_VERSION_MAJOR);
    EXPECT_EQ(minor, KRM4420_VERSION_MINOR);
    std::int32_t only = 42;
    MCU_Update_Get_DLL_Version(&only, nullptr);
    MCU_Update_Get_DLL_Version(nullptr, &only);
    EXPECT_EQ(only, 42);
}

TEST(Connect, FailsWithoutAUsablePort) {
    const char* ports[] = {"/nonexistent/ttyKRM", "/dev/null", "COM300"};
    for (const char* port : ports) {
        ::setenv("KRM4420_MCU_PORT", port, 1);
        const int threads = thread_count();
        EXPECT_EQ(MCU_Update_Connect(), -1) << port;
        EXPECT_EQ(thread_count(), threads) << "no receiver without a port: " << port;
        // Every transaction finds no port and sends nothing.
        EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), -1);
        EXPECT_EQ(MCU_Update_Reboot(), 0);
    }
    ::unsetenv("KRM4420_MCU_PORT");
}

// A program that already reads the port (a forgotten cat) would take the
// board's answers, and an update would fail after its erase: the connect
// fails instead, with its usual code, and the board hears nothing.
TEST(Connect, FailsOnAPortAnotherProgramHoldsOpen) {
    dev::Device device(update_mode());
    PortHolder cat(device.slave_path());
    ASSERT_TRUE(cat.holding());
    ::setenv("KRM4420_MCU_PORT", device.slave_path().c_str(), 1);
    const int threads = thread_count();
    EXPECT_EQ(MCU_Update_Connect(), -1);
    EXPECT_EQ(thread_count(), threads) << "no receiver without a port";
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), -1);
    ::unsetenv("KRM4420_MCU_PORT");
    EXPECT_EQ(device.request_count(), 0u);
}

TEST(Disconnect, WithoutConnectAndTwiceDoesNothingHarmful) {
    MCU_Update_Disconnect();
    MCU_Update_Disconnect();
    std::int32_t percent = 0;
    EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), 1);
    EXPECT_EQ(percent, 100);
}

TEST_F(ConnectedDevice, PortIsHeldExclusively) {
    start();
    const int fd = ::open(device->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "root may open the tty itself";
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "but not take it over";
    ::close(fd);

    // A second user of the library in another process cannot connect.
    std::string program = krm_connect_probe_path();
    char* argv[] = {program.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the second process connected";
}

// How a program that uses the library ends: the probe, run in a mode of its
// own, exits 1 when its connect connected, and must not be ended by a
// signal.
struct ExitCase {
    const char* name;
    const char* mode;
    const char* why;  // what a failure means
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class Exit : public testing::TestWithParam<ExitCase> {};

TEST_P(Exit, EndsTheProgramNormally) {
    const ExitCase& c = GetParam();
    dev::Device device(update_mode());
    ::setenv("KRM4420_MCU_PORT", device.slave_path().c_str(), 1);
    std::string program = krm_connect_probe_path();
    std::string mode = c.mode;
    char* argv[] = {program.data(), mode.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::unsetenv("KRM4420_MCU_PORT");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.why;
}

INSTANTIATE_TEST_SUITE_P(Probe, Exit,
                         testing::Values(
                             // A program may end without disconnecting; the library then stops
                             // its receiver itself instead of bringing the program down.
                             ExitCase{"WhileConnected", "leave-connected", "connected, then left"},
                             // An atexit handler registered before the program's first call into
                             // the library runs after the library's own; connecting from it must
                             // still work (the process-wide session used to be destroyed by then).
                             ExitCase{"ConnectFromAnEarlierAtexitHandler", "connect-at-exit",
                                      "the handler's connect did not connect"}),
                         [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectedDevice, SecondConnectLeavesOneReceiverAndOnePort) {
    start();
    // The device keeps a descriptor of its own on the line.
    const int threads = thread_count();
    const int descriptors = descriptors_on(device->slave_path());
    ASSERT_EQ(MCU_Update_Connect(), 1);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(descriptors_on(device->slave_path()), descriptors);
    // And it still talks.
    load(make_image(kApp + 1024));
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    MCU_Update_Disconnect();
    EXPECT_EQ(thread_count(), threads - 1);
    EXPECT_EQ(descriptors_on(device->slave_path()), descriptors - 1);
}

TEST_F(ConnectedDevice, ReconnectWhileTheDeviceIsSending) {
    start();
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        // A stream of valid answers nobody asked for, and noise. The answers
        // are GetFinishStatus's, which the update step below never asks:
        // answers carry no sequence number, so a straggler of a command it
        // does ask (GetMode) could complete that request, on a real line too.
        const Bytes answer{0xF1, 0x03, 0x02, 0x05, 0x2F, 0x46, 0xF2, 0x11, 0xF0, 0x22};
        while (!stop) {
            device->send_raw(answer);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(MCU_Update_Connect(), 1);
    stop = true;
    chatter.join();
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
}

TEST_F(ConnectedDevice, DisconnectMidFrameEndsWithinTheReadTimeOut) {
    start();
    // A second descriptor on the line shows when the receiver has taken the
    // bytes out of the input queue; only a privileged user may open it.
    const int probe = ::open(device->slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) GTEST_SKIP() << "the exclusive port cannot be probed without privileges";
    device->send_raw({0xF1, 0x03, 0x02});  // half a frame, then nothing
    ASSERT_TRUE(device->wait_until([](const dev::Status& s) { return s.counters.bytes_sent >= 3; }, 2000ms));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    int queued = -1;
    while ((::ioctl(probe, FIONREAD, &queued), queued) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ::close(probe);
    ASSERT_EQ(queued, 0) << "the receiver never read the bytes";
    // The receiver now waits inside the frame for its next byte.
    const auto ms = elapsed_ms([] { MCU_Update_Disconnect(); });
    EXPECT_LT(ms, 800);
}

TEST_F(ConnectedDevice, PausesLongerThanTheReadTimeOutInsideAFrame) {
    dev::Options o = update_mode();
    dev::Fault split = fault(dev::FaultKind::Split, dev::cmd::kQuery, dev::cmd::kGetMode);
    split.param = 700;  // longer than one 600 ms read
    o.faults.push_back(split);
    start(o);
    load(make_image(kApp + 1024));
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
}

// The device vanishes: transactions fail with their codes, the receiver
// does not spin, and disconnect still works.
TEST_F(ConnectedDevice, VanishedDeviceFailsCleanlyWithoutSpinning) {
    start();
    load(make_image(kApp + 8 * 1024));
    ASSERT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1);
    ASSERT_EQ(MCU_Update_Start(), 1);
    ASSERT_EQ(MCU_Update_DoUpdate(), 1);
    device->close_line();
    EXPECT_EQ(MCU_Update_DoUpdate(), -23);
    std::int32_t percent = 0;
    EXPECT_EQ(MCU_Update_IsUpdateFinish(&percent), 0);
    EXPECT_EQ(percent, 12);

    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(1s);
    const double cpu = cpu_seconds() - cpu0;
    EXPECT_LT(cpu, 0.2) << "receiver busy on a dead port";
    EXPECT_LT(elapsed_ms([] { MCU_Update_Disconnect(); }), 800);
}

}  // namespace
}  // namespace krm::test

namespace krm::test {
namespace {

// The port's line settings as they were before the connect come back with
// the disconnect: other programs share the port.
TEST_F(ConnectedDevice, DisconnectPutsTheLineSettingsBack) {
    device = std::make_unique<dev::Device>(update_mode());
    const int fd = ::open(device->slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    before.c_lflag |= ICANON | ECHO;
    before.c_oflag |= OPOST;
    ::cfsetispeed(&before, B9600);
    ::cfsetospeed(&before, B9600);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);
    ASSERT_EQ(::tcgetattr(fd, &before), 0);

    ::setenv("KRM4420_MCU_PORT", device->slave_path().c_str(), 1);
    ASSERT_EQ(MCU_Update_Connect(), 1);
    termios during{};
    ASSERT_EQ(::tcgetattr(fd, &during), 0);
    EXPECT_EQ(during.c_lflag & ICANON, 0u) << "raw while connected";
    EXPECT_EQ(::cfgetospeed(&during), static_cast<speed_t>(B115200));
    MCU_Update_Disconnect();

    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B9600));
    ::close(fd);
}

// The loader speaks raw 8N1 with no flow control: a port left with RTS/CTS
// or Xon/Xoff on would hold back or swallow bytes of the frames (0x11 and
// 0x13 occur in any image). The connect turns both off, as the public
// header says.
TEST_F(ConnectedDevice, ConnectTurnsFlowControlOff) {
    device = std::make_unique<dev::Device>(update_mode());
    const int fd = ::open(device->slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    before.c_cflag |= CRTSCTS;
    before.c_iflag |= IXON | IXOFF | IXANY;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    ASSERT_NE(before.c_cflag & CRTSCTS, 0u) << "this line keeps no RTS/CTS setting to test";

    ::setenv("KRM4420_MCU_PORT", device->slave_path().c_str(), 1);
    ASSERT_EQ(MCU_Update_Connect(), 1);
    termios during{};
    ASSERT_EQ(::tcgetattr(fd, &during), 0);
    EXPECT_EQ(during.c_cflag & CRTSCTS, 0u) << "RTS/CTS left on";
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF | IXANY), 0u) << "Xon/Xoff left on";
    MCU_Update_Disconnect();
    ::close(fd);
}

// The receiver waits in poll() and wakes on input: it needs no real-time
// class, which would let it starve the machine if it ever went wrong.
TEST_F(ConnectedDevice, EveryThreadRunsAtNormalPriority) {
    start();
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        EXPECT_EQ(::sched_getscheduler(tid), SCHED_OTHER) << "thread " << tid;
    }
}

// A program started with a standard stream closed must not get the port as
// that descriptor: what it writes there would go to the device.
TEST_F(ConnectedDevice, ThePortNeverTakesAStandardStreamsPlace) {
    device = std::make_unique<dev::Device>(update_mode());
    ::setenv("KRM4420_MCU_PORT", device->slave_path().c_str(), 1);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ::close(STDIN_FILENO);
    const std::int32_t connected = MCU_Update_Connect();
    const bool stdin_still_closed = ::fcntl(STDIN_FILENO, F_GETFD) == -1;
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_EQ(connected, 1);
    EXPECT_TRUE(stdin_still_closed) << "the port was opened as descriptor 0";
    load(make_image(kApp + 1024));
    EXPECT_EQ(MCU_Update_EnterUpdateModeAndEraseFlash(), 1) << "and the port works where it is";
}

// The process's own controlling terminal is refused as the port, so that no
// frame is written to the operator's screen and the terminal is not left raw.
TEST(Connect, RefusesTheControllingTerminal) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(master, &before), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(master);
        if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(2);
        ::setenv("KRM4420_MCU_PORT", ::ttyname(slave), 1);
        ::_exit(MCU_Update_Connect() == -1 ? 0 : 1);
    }
    ::close(slave);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no terminal could be set up; 1: the connect succeeded";
    termios after{};
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal was left changed";
    ::close(master);
}

}  // namespace
}  // namespace krm::test
