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
    // sends the child SIGINT (once).
    std::function<bool(const std::string& out)> interrupt_when;
};

struct ChildResult {
    int exit_code = -1;  // 128 + signal when killed; -1 when it had to be killed at the time-out
    std::string out;
    std::string err;
    double seconds = 0;
};

ChildResult run_child(const std::string& program, const ChildOptions& options);

}  // namespace krm::test
