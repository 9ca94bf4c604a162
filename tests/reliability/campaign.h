// The campaign: the updater's own operations against a lying device, with
// what must hold after every run checked. Each case is one seed, which fixes
// the operation, the board's content before, the retries, how often the
// device lies and what it says: a case that breaks a rule runs again the same
// way. The station runs in-process, its sessions on in-memory lines with
// short time-outs (BoardFixture), so that a case takes about a second.
//
// The rules:
// - exit 0 from an update (also --skip-if-same, --skip-blank, --backup, each
//   board of --loop): the flash holds the image, the board's update is
//   finished (finish status 1) and it acknowledged a restart;
// - exit 0 from verify: the flash holds the image;
// - a backup or read file that exists holds what the board held before
//   (whatever the exit code: a file is whole or absent);
// - one record per board visit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace krm::test::campaign {

enum class Operation { Update, SkipIfSame, SkipBlank, Backup, Read, Verify, Loop };
inline constexpr int kOperations = 7;

const char* operation_name(Operation operation);

// What a case came to: its exit code, the rules it broke (empty: none), and
// how many lies the device told.
struct Outcome {
    std::uint32_t seed = 0;
    Operation operation = Operation::Update;
    int exit_code = -1;
    std::vector<std::string> breaks;
    std::uint64_t lies = 0;
    // Answers held back while later ones went out, how many of them reached
    // the line after all (the others' turn never came), and how many of
    // those went just ahead of an answer to the same command: a stale answer
    // while the updater waited on a request like the one it answers.
    std::uint64_t held = 0;
    std::uint64_t held_sent = 0;
    std::uint64_t held_same_command = 0;
    std::string scenario;  // in words, for a report of a break
};

Outcome run_case(std::uint32_t seed);

// Cases by operation and exit code, and every break, for a long run's figure.
class Tally {
public:
    void add(const Outcome& outcome);
    std::size_t cases() const { return cases_; }
    std::size_t breaks() const { return breaks_.size(); }
    // "N cases (update 143, ...), L lies told (H answers held back, S of
    // them sent after later ones, C ahead of the same command's); exit codes
    // 0 x612, ...; B rule breaks"
    std::string summary() const;
    const std::vector<std::string>& break_lines() const { return breaks_; }

private:
    std::size_t cases_ = 0;
    std::uint64_t lies_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t held_sent_ = 0;
    std::uint64_t held_same_command_ = 0;
    std::map<std::string, std::size_t> by_operation_;
    std::map<int, std::size_t> by_exit_;
    std::vector<std::string> breaks_;
};

}  // namespace krm::test::campaign
