// Runs a program as a child process with its standard output and error
// captured, optionally with standard output on a terminal (a pty).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace krm::test {

struct ChildOptions {
    std::vector<std::string> args;
    // Variables to set (a value) or to remove (nullopt) in the child.
    std::map<std::string, std::optional<std::string>> env;
    // Standard output on a pty of this many columns instead of a pipe.
    std::optional<int> terminal_columns;
    // Run as this user and group, with no supplementary groups.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::chrono::milliseconds timeout{60000};
    // Called with the output so far each time some arrives; returning true
    // sends the child interrupt_signal (once).
    std::function<bool(const std::string& out)> interrupt_when;
    int interrupt_signal = 2;  // SIGINT
    // Called likewise; returning true closes the reading end of standard
    // output, as a reader that has seen enough does (`| head`).
    std::function<bool(const std::string& out)> stop_reading_when;
    // The child starts with standard error closed.
    bool stderr_closed = false;
    // The child runs in a session of its own whose controlling terminal is
    // a pty, with standard input and output on it (terminal_columns wide,
    // 80 if unset). on_terminal is called with the pty's master before the
    // child starts and again after it has ended.
    bool controlling_terminal = false;
    std::function<void(int master)> on_terminal;
    // Called with the child's process id once it has been started, so that
    // a test can look at what the child is doing (its threads in /proc).
    std::function<void(pid_t pid)> on_started;
};

struct ChildResult {
    int exit_code = -1;  // 128 + signal when killed; -1 when it had to be killed at the time-out
    std::string out;
    std::string err;
    double seconds = 0;
    long peak_resident_kib = 0;  // the most memory the child held at once
};

ChildResult run_child(const std::string& program, const ChildOptions& options);

}  // namespace krm::test
