/*
 * Simulates the loader's flash and update state behind handle(), which routes each request to
 * query() or control() and passes the result back as the answer's parameters. A full update enters
 * mode 1, unlocks with the key, erases, writes and finishes; a reboot then decides whether the
 * application may start. Erase, write, finish and memory reads share the may_program() gate, so
 * both mode and key must be in place first. A refused control command still answers with a status
 * byte, whereas nullopt means no answer at all.
 */
#include "loader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace krm::devsim {
namespace {

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as a plain int
// would run into the sign bit. Bytes 00 00 01 00 give 0x10000.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Text longer than its field is cut and shorter text is padded with zeros, so the widths 8 + 8 +
// 16 + 16 + 16 always make a 64-byte record.
void append_field(std::vector<std::uint8_t>& out, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
}

// Does [offset, offset + count) lie inside [begin, end)? Overflow-safe.
bool inside(std::uint64_t offset, std::uint64_t count, std::uint64_t begin, std::uint64_t end) {
    return offset >= begin && offset <= end && count <= end - offset;
}

}  // namespace

Loader::Loader(const Options& options)
    : flash_(options.flash_size, 0xFF),
      key_(options.unlock_key),
      pattern_(options.finish_pattern),
      info_text_(options.info_text.begin(), options.info_text.end()),
      mode_(options.initial_mode) {
    if (options.flash_size < kAppOffset) throw std::invalid_argument("flash size below 0x10000");
    if (options.preset.size() > flash_.size()) throw std::invalid_argument("preset content larger than the flash");
    std::copy(options.preset.begin(), options.preset.end(), flash_.begin());
    static constexpr std::size_t kWidths[5] = {8, 8, 16, 16, 16};
    for (std::size_t i = 0; i < 5; ++i) append_field(info_record_, options.info_record[i], kWidths[i]);
    if (info_text_.empty()) info_text_.push_back(0);
    // Flash that comes with an ID block holds a finished update.
    finished_ = options.finished.value_or(id_block_written());
}

bool Loader::id_block_written() const {
    return std::any_of(flash_.begin() + kIdOffset, flash_.begin() + kIdOffset + kIdSize,
                       [](std::uint8_t b) { return b != 0xFF; });
}

// Replaces bytes outright, so unlike write() it can set bits as well as clear them, and it needs
// neither mode nor key. finished_ stays as it was.
void Loader::load(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    if (!inside(offset, bytes.size(), 0, flash_.size())) throw std::out_of_range("content beyond the flash end");
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + offset);
}

std::optional<std::vector<std::uint8_t>> Loader::handle(std::uint8_t group, std::uint8_t command,
                                                        const std::uint8_t* params, std::uint32_t count, bool execute) {
    if (group == cmd::kQuery && command >= cmd::kGetMode && command <= cmd::kGetFinishStatus) {
        // The flash is read only in update mode after the key: before that
        // the loader keeps quiet about it, as it does about unknown commands.
        if (command == cmd::kReadMemory && !may_program()) return std::nullopt;
        return query(command, params, count);
    }
    if (group == cmd::kControl && command >= cmd::kEnterUpdateMode && command <= cmd::kReboot) {
        // Answered before the parameters are looked at, so even a wrong key or length gets success
        // here.
        if (!execute) return std::vector<std::uint8_t>{kStatusOk};
        return std::vector<std::uint8_t>{control(command, params, count)};
    }
    return std::nullopt;
}

std::vector<std::uint8_t> Loader::query(std::uint8_t command, const std::uint8_t* p, std::uint32_t n) const {
    switch (command) {
        case cmd::kGetMode:
            return {mode_};
        case cmd::kGetInfoRecord:
            return info_record_;
        case cmd::kGetInfoText:
            return info_text_;
        case cmd::kGetFinishStatus:
            return {static_cast<std::uint8_t>(finished_ ? 1 : 0)};
        case cmd::kReadMemory: {
            // The echo is the address as asked for; a short request reads as zeros.
            std::uint8_t raw[8] = {};
            std::memcpy(raw, p, std::min<std::uint32_t>(n, 8));
            std::vector<std::uint8_t> out(raw, raw + 4);
            const std::uint32_t address = le32(raw);
            const std::uint32_t length = std::min(le32(raw + 4), kMaxReadLength);
            // An address outside the flash gets the four echoed bytes alone. A read that runs past
            // the end is shortened: with 16 bytes left, a longer request returns at most 4 + 16 =
            // 20 bytes.
            if (address >= kFlashBase && address - kFlashBase < flash_.size()) {
                const std::size_t offset = address - kFlashBase;
                const std::size_t take = std::min<std::size_t>(length, flash_.size() - offset);
                out.insert(out.end(), flash_.begin() + offset, flash_.begin() + offset + take);
            }
            return out;
        }
        default:
            return {};
    }
}

std::uint8_t Loader::control(std::uint8_t command, const std::uint8_t* p, std::uint32_t n) {
    switch (command) {
        case cmd::kEnterUpdateMode:
            mode_ = 1;
            return kStatusOk;
        case cmd::kUnlock:
            return unlock(p, n);
        case cmd::kEraseFlash:
            return erase();
        case cmd::kWriteMemory:
            return write(p, n);
        case cmd::kFinishUpdate:
            return finish(p, n);
        case cmd::kReboot:
            // The application starts only from a finished update whose ID
            // block is still in place; anything else stays in the loader.
            mode_ = finished_ && id_block_written() ? 0 : 1;
            unlocked_ = false;
            ++reboots_;
            return kStatusOk;
        default:
            return 0;
    }
}

std::uint8_t Loader::unlock(const std::uint8_t* p, std::uint32_t n) {
    if (mode_ != 1) return kStatusNotAllowed;
    // The size is compared first, so std::equal never reads past the parameters. A wrong key also
    // withdraws an earlier unlock.
    if (n != key_.size() || !std::equal(key_.begin(), key_.end(), p)) {
        unlocked_ = false;
        return kStatusBadKey;
    }
    unlocked_ = true;
    return kStatusOk;
}

std::uint8_t Loader::erase() {
    if (!may_program()) return kStatusNotAllowed;
    std::fill(flash_.begin() + kAppOffset, flash_.end(), 0xFF);
    std::fill_n(flash_.begin() + kIdOffset, kIdSize, 0xFF);
    finished_ = false;
    ++erases_;
    return kStatusOk;
}

// The parameters are a little-endian address, a data length and the data, which is ANDed into the
// flash: 0x3C written over 0xF0 leaves 0x30. Bits return to 1 through erase(), not through another
// write.
std::uint8_t Loader::write(const std::uint8_t* p, std::uint32_t n) {
    // Length is judged before mode and key, and n < 8 keeps le32 inside the parameters. With 4
    // data bytes, n is 12 and the length field must say 4.
    if (n < 8 || le32(p + 4) != n - 8) return kStatusBadLength;
    if (!may_program()) return kStatusNotAllowed;
    const std::uint32_t address = le32(p);
    const std::uint32_t count = n - 8;
    if (address < kFlashBase) return kStatusBadAddress;
    const std::uint64_t offset = address - kFlashBase;
    // The range must fit wholly in one of the two regions; otherwise the write is refused before
    // any byte changes.
    if (!inside(offset, count, kAppOffset, flash_.size()) && !inside(offset, count, kIdOffset, kIdOffset + kIdSize))
        return kStatusBadAddress;
    // NOR flash: programming can only clear bits.
    for (std::uint32_t i = 0; i < count; ++i) flash_[offset + i] &= p[8 + i];
    ++writes_;
    return kStatusOk;
}

// Records completion without looking at the ID block; that is tested at the reboot.
std::uint8_t Loader::finish(const std::uint8_t* p, std::uint32_t n) {
    if (!may_program()) return kStatusNotAllowed;
    if (n != pattern_.size() || !std::equal(pattern_.begin(), pattern_.end(), p)) return kStatusBadKey;
    finished_ = true;
    return kStatusOk;
}

}  // namespace krm::devsim
