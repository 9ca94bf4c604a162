// The krm4420-devsim program: first line, link, options, signals, saved flash.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device.h"
#include "wire_client.h"

// The program under test.
const char* krm_devsim_program_path();

namespace krm::devsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::WireClient;

// Runs the program as a child process with its standard output on a pipe. The usual order is
// first_line() to wait until it is up, signal() to end it, then wait_exit() for its code.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        // Made before fork(): the child of a process with threads may call
        // only async-signal-safe functions, and malloc() is none.
        std::vector<char*> argv{const_cast<char*>(krm_devsim_program_path())};
        // argv points into the strings of args, which is taken by value to give execv() writable
        // storage; args must not change between here and the fork.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            // Messages on standard error are dropped, so they do not mix with the test's own
            // output.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::close(out[0]);
            ::execv(krm_devsim_program_path(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's copy of the write end closed, the child's end is what keeps the pipe
        // open: when the child dies, first_line() reads end of file instead of waiting for its
        // deadline.
        out_ = out[0];
    }
    // A test that fails early must not leave the child running or as a zombie. Once wait_exit()
    // has reaped it, the pid may belong to another process, so it is then left alone.
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // The first line of standard output, or "" when none comes in time.
    std::string first_line(std::chrono::milliseconds timeout = 5s) {
        std::string line;
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            // Waiting in slices of 100 ms brings the loop back to its deadline check.
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            // Reading one byte at a time leaves everything after the newline in the pipe. End of
            // file before a newline drops the partial line, and the result is empty.
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    // The exit code, or -1 when the program has not ended in time.
    int wait_exit(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // Death by a signal is kept apart from a normal exit with 0: SIGKILL, number 9,
                // gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);  // between looks at the child
        }
        return -1;
    }

    // Call this before wait_exit() has returned the exit code, while pid_ still names the child.
    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    // Set once waitpid() has reaped the child; from then on pid_ must not be signalled or waited
    // for.
    bool exited_ = false;
};

// The process id in the name keeps test processes that run at the same time off each other's
// files.
std::filesystem::path temp_path(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("devsim_program_test_" + std::to_string(::getpid()) + "_" + name);
}

// A file that cannot be opened gives an empty vector, so callers check the size first.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Program, ServesUntilSigtermAndSavesTheFlash) {
    const auto image_path = temp_path("image.bin");
    const auto saved_path = temp_path("flash.bin");
    const auto link_path = temp_path("link");
    // The comparison below indexes the image up to kAppOffset, so it must be at least that long.
    // Since 7 is odd, the pattern i * 7 repeats after 256 bytes and not sooner, which makes
    // smaller shifts visible.
    std::vector<std::uint8_t> image(0x10400);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the program starts.
    std::ofstream(image_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    // The fault has an nth of 2, so the first mode query gets its normal single parameter byte and
    // the second gets two.
    Program program({"--flash-size", "0x20000", "--image", image_path.string(), "--save-flash", saved_path.string(),
                     "--link", link_path.string(), "--fault", "paramcount:2:1:2", "--verbose"});
    const std::string path = program.first_line();
    ASSERT_FALSE(path.empty());
    // The link is read right after the line arrives, so the program has to create it before
    // printing the path.
    EXPECT_EQ(std::filesystem::read_symlink(link_path).string(), path);
    {
        WireClient client(link_path.string());
        EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetMode)->params.size(), 1u);
        EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetMode)->params.size(), 2u);  // the fault
        const auto key = default_unlock_key();
        ASSERT_EQ(client.control(cmd::kEnterUpdateMode), 1);
        ASSERT_EQ(client.control(cmd::kUnlock, {key.begin(), key.end()}), 1);
        ASSERT_EQ(client.control(cmd::kEraseFlash), 1);
        ASSERT_EQ(client.control(cmd::kWriteMemory, test::write_params(0x08010000, {1, 2, 3})), 1);
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0);
    // symlink_status() looks at the link itself; following it would report a dangling link as
    // gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_path)));

    const auto flash = read_file(saved_path);
    ASSERT_EQ(flash.size(), 0x20000u);
    for (std::size_t i = 0; i < flash.size(); ++i) {
        std::uint8_t expected = 0xFF;
        // The kIdSize bytes from kIdOffset are expected as 0xFF, not as the image has them. From
        // kAppOffset on the erase shows, apart from the three written bytes: offset kAppOffset + 2
        // must hold 3.
        if (i < kIdOffset || (i >= kIdOffset + kIdSize && i < kAppOffset)) expected = image[i];
        if (i >= kAppOffset && i < kAppOffset + 3) expected = static_cast<std::uint8_t>(i - kAppOffset + 1);
        ASSERT_EQ(flash[i], expected) << "offset " << i;
    }
    std::filesystem::remove(image_path);
    std::filesystem::remove(saved_path);
}

// Just a lower bound is checked, because a busy machine can make the answer later but not earlier
// than the timer.
TEST(Program, HoldsAnswersBackAsAnAdapterWithItsLatencyTimer) {
    Program program({"--latency", "50"});
    const std::string path = program.first_line();
    ASSERT_FALSE(path.empty());
    {
        WireClient client(path);
        const auto t0 = Clock::now();
        ASSERT_TRUE(client.transact(cmd::kQuery, cmd::kGetMode));
        EXPECT_GE(Clock::now() - t0, 50ms);
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST(Program, EndsWithZeroOnSigint) {
    Program program({"--baud", "115200", "--mode", "1"});
    const std::string path = program.first_line();
    ASSERT_FALSE(path.empty());
    {
        WireClient client(path);
        EXPECT_EQ(client.transact(cmd::kQuery, cmd::kGetMode)->params, std::vector<std::uint8_t>{1});
    }
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST(Program, RejectsBadOptions) {
    // The first entry spells out its type because a bare braced pair gives the range nothing to
    // deduce from; the later ones are converted to that type.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--fault", "nosuch:1:1"},
                                                 {"--flash-size", "5"},
                                                 {"--unlock-key", "12"},
                                                 {"--latency", "256"},
                                                 {"--image", "/nonexistent/image.bin"}}) {
        Program program(args);
        EXPECT_NE(program.wait_exit(), 0) << args[0] << ' ' << args[1];
    }
}

}  // namespace
}  // namespace krm::devsim
