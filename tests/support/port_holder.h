// Another program that holds a port open, as a forgotten `cat` or a
// terminal program does: a child process `cat PORT`, alive until the
// object goes. Made only once the child's descriptor on the port exists.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace krm::test {

class PortHolder {
public:
    explicit PortHolder(const std::string& port) {
        const char* argv[] = {"cat", port.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, "cat", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) holding_ = wait_until_open(port);
    }
    ~PortHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // The child runs and holds the port.
    bool holding() const { return holding_; }
    pid_t pid() const { return pid_; }

private:
    bool wait_until_open(const std::string& port) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path target = fs::canonical(port, ec);
        if (ec) return false;
        const fs::path fds = "/proc/" + std::to_string(pid_) + "/fd";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            for (fs::directory_iterator it(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::error_code link_ec;
                if (fs::read_symlink(it->path(), link_ec) == target) return true;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it could not open the port
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    pid_t pid_ = -1;
    bool holding_ = false;
};

}  // namespace krm::test
