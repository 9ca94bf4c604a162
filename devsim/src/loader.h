// The loader's behaviour: what each command does to the device and what it
// answers. Pure state, no I/O and no locking (the device holds its lock).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device.h"

namespace krm::devsim {

class Loader {
public:
    explicit Loader(const Options& options);

    // Handles one valid request. Returns the answer's parameters, or nullopt
    // for a command that gets no answer. With execute false the command
    // changes nothing and a control command answers success.
    std::optional<std::vector<std::uint8_t>> handle(std::uint8_t group, std::uint8_t command,
                                                    const std::uint8_t* params, std::uint32_t count, bool execute);

    std::uint8_t mode() const { return mode_; }
    bool unlocked() const { return unlocked_; }
    bool finished() const { return finished_; }
    const std::vector<std::uint8_t>& flash() const { return flash_; }
    std::uint64_t writes() const { return writes_; }
    std::uint64_t erases() const { return erases_; }
    std::uint64_t reboots() const { return reboots_; }

    void set_mode(std::uint8_t mode) { mode_ = mode; }
    void load(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);  // throws std::out_of_range

private:
    std::vector<std::uint8_t> query(std::uint8_t command, const std::uint8_t* p, std::uint32_t n) const;
    std::uint8_t control(std::uint8_t command, const std::uint8_t* p, std::uint32_t n);
    std::uint8_t unlock(const std::uint8_t* p, std::uint32_t n);
    std::uint8_t erase();
    std::uint8_t write(const std::uint8_t* p, std::uint32_t n);
    std::uint8_t finish(const std::uint8_t* p, std::uint32_t n);
    bool may_program() const { return mode_ == 1 && unlocked_; }
    bool id_block_written() const;

    std::vector<std::uint8_t> flash_;
    std::array<std::uint8_t, 6> key_;
    std::array<std::uint8_t, 16> pattern_;
    std::vector<std::uint8_t> info_record_;
    std::vector<std::uint8_t> info_text_;
    std::uint8_t mode_;
    bool unlocked_ = false;
    bool finished_ = false;
    std::uint64_t writes_ = 0;
    std::uint64_t erases_ = 0;
    std::uint64_t reboots_ = 0;
};

}  // namespace krm::devsim
