#include "child_process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace krm::test {
namespace {

using Clock = std::chrono::steady_clock;

// What the child is given, made before fork(): in the child of a process
// with threads (the simulated device runs one) only async-signal-safe calls
// are sound, and malloc() or setenv() there can wait forever on a lock that
// another thread held at the fork.
struct ExecPlan {
    std::vector<std::string> strings;  // the arguments, then the environment
    std::vector<char*> argv;
    std::vector<char*> envp;
};

ExecPlan plan_exec(const std::string& program, const ChildOptions& options) {
    ExecPlan plan;
    plan.strings.push_back(program);
    for (const auto& a : options.args) plan.strings.push_back(a);
    const std::size_t arguments = plan.strings.size();
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (options.env.count(name) == 0) plan.strings.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
        if (value) plan.strings.push_back(name + "=" + *value);
    for (std::size_t i = 0; i < plan.strings.size(); ++i)
        (i < arguments ? plan.argv : plan.envp).push_back(plan.strings[i].data());
    plan.argv.push_back(nullptr);
    plan.envp.push_back(nullptr);
    return plan;
}

[[noreturn]] void exec_child(const ExecPlan& plan, const ChildOptions& options, int out_fd, int err_fd) {
    if (options.controlling_terminal) {
        // out_fd is the pty's slave: the first terminal a session leader
        // opens or claims becomes its controlling terminal.
        if (::setsid() < 0 || ::ioctl(out_fd, TIOCSCTTY, 0) != 0) ::_exit(125);
        ::dup2(out_fd, STDIN_FILENO);
    } else {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
    }
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    if (options.stderr_closed) ::close(STDERR_FILENO);
    if (options.gid || options.uid) {
        if (::setgroups(0, nullptr) != 0) ::_exit(126);
        if (options.gid && ::setgid(*options.gid) != 0) ::_exit(126);
        if (options.uid && ::setuid(*options.uid) != 0) ::_exit(126);
    }
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    ::_exit(127);
}

}  // namespace

ChildResult run_child(const std::string& program, const ChildOptions& options) {
    int out_read = -1;
    int out_write = -1;
    if (options.terminal_columns || options.controlling_terminal) {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = static_cast<unsigned short>(options.terminal_columns.value_or(80));
        if (::openpty(&out_read, &out_write, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
        if (options.on_terminal) options.on_terminal(out_read);
    } else {
        int p[2];
        if (::pipe(p) != 0) throw std::runtime_error("pipe");
        out_read = p[0];
        out_write = p[1];
    }
    int err_pipe[2];
    if (::pipe(err_pipe) != 0) throw std::runtime_error("pipe");

    const ExecPlan plan = plan_exec(program, options);
    const auto started = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(out_read);
        ::close(err_pipe[0]);
        exec_child(plan, options, out_write, err_pipe[1]);
    }
    ::close(out_write);
    ::close(err_pipe[1]);
    if (options.on_started) options.on_started(pid);

    ChildResult result;
    // Kept for on_terminal after the child has ended: a pty's master keeps
    // the line's settings readable until it is closed.
    const int terminal_master = options.controlling_terminal && options.on_terminal ? ::dup(out_read) : -1;
    std::array<int, 2> fds{out_read, err_pipe[0]};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    bool interrupted = false;
    const auto deadline = started + options.timeout;
    // Both streams are read until they close, so a child that writes much
    // to one of them never blocks on the other.
    while ((fds[0] >= 0 || fds[1] >= 0) && Clock::now() < deadline) {
        std::array<pollfd, 2> p{};
        for (std::size_t i = 0; i < 2; ++i) p[i] = {fds[i], POLLIN, 0};
        const int n = ::poll(p.data(), 2, 100);
        if (n < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i], buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                // End of a pipe; a pty reports EIO once the child has gone.
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
        if (!interrupted && options.interrupt_when && options.interrupt_when(result.out)) {
            ::kill(pid, options.interrupt_signal);
            interrupted = true;
        }
        if (fds[0] >= 0 && options.stop_reading_when && options.stop_reading_when(result.out)) {
            ::close(fds[0]);
            fds[0] = -1;
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);

    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.exit_code = -1;
            result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
            if (terminal_master >= 0) ::close(terminal_master);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // between looks at the child
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_resident_kib = usage.ru_maxrss;
    if (terminal_master >= 0) {
        options.on_terminal(terminal_master);
        ::close(terminal_master);
    }
    return result;
}

}  // namespace krm::test
