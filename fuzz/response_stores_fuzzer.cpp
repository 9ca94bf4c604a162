// The two response stores fed arbitrary parameter blocks, and the command
// functions copying the stored answer out into caller buffers of arbitrary
// capacity. Each request written to the in-memory port is answered by calling
// the store directly, with a parameter buffer of exactly 4096 bytes that is
// zero beyond the count, as the receiver hands it over. What the caller gets
// is compared with the rules for each command; caller buffers are heap blocks
// of exactly their capacity, so AddressSanitizer sees a write past them.
// WriteMemory requests of any length are checked byte for byte, and one too
// long for a frame must be refused before anything is sent. A ReadMemory
// answer that echoes another address than the one asked for must be passed
// over for the read's own, which follows it.
//
// Input: byte 0 picks the group (bit 7) and the command (bits 0-2); bytes 1-8
// are capacities (for WriteMemory, bytes 1-2 the data length); the rest (at
// most 4096 bytes) are the parameters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "frame_codec.h"
#include "memory_session.h"

namespace {

constexpr std::size_t kParamBuffer = 4096;
constexpr std::uint8_t kFill = 0x55;

krm::Commands& commands() {
    return krm::fuzz::session().commands();
}

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "response store check failed: %s\n", what);
    std::abort();
}

// A caller buffer of exactly `capacity` bytes, pre-filled so that untouched
// bytes show.
struct CallerBuffer {
    explicit CallerBuffer(std::size_t capacity) : size(capacity), bytes(new std::uint8_t[capacity]) {
        std::memset(bytes.get(), kFill, capacity);
    }
    char* text() { return reinterpret_cast<char*>(bytes.get()); }
    bool untouched() const {
        return std::all_of(bytes.get(), bytes.get() + size, [](std::uint8_t b) { return b == kFill; });
    }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> bytes;
};

// The parameter block as the receiver hands it over.
struct Params {
    Params(const std::uint8_t* data, std::size_t n) : count(static_cast<std::uint32_t>(n)) {
        std::memset(bytes.get(), 0, kParamBuffer);
        if (n > 0) std::memcpy(bytes.get(), data, n);
    }
    std::uint8_t at(std::size_t i) const { return i < count ? bytes[i] : 0; }
    std::uint32_t count;
    std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kParamBuffer]};
};

// Answers every request by handing `params` to the store of `group`. With
// request_params, the request must carry exactly those parameters; `sent`
// counts the requests.
void answer_with(std::uint8_t group, std::uint8_t command, const Params& params,
                 const std::vector<std::uint8_t>* request_params = nullptr, int* sent = nullptr) {
    krm::fuzz::port_on_write([=, &params](const std::uint8_t* frame, std::size_t length) {
        check(length >= 6 && frame[0] == 0xF1 && frame[length - 1] == 0xF2, "request is one frame");
        check(frame[1] == 0x03 && frame[2] == group && frame[3] == command, "request header");
        if (request_params) {
            std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[krm::frame::kMaxRawBody]);
            krm::frame::Decoded d;
            check(krm::frame::decode(frame + 1, length - 2, body.get(), d) == 1, "request decodes");
            check(d.param_count == request_params->size() &&
                      std::equal(request_params->begin(), request_params->end(), d.params),
                  "request parameters");
        }
        if (sent) ++*sent;
        if (group == krm::frame::kGroupQuery) {
            commands().on_answer(krm::frame::kGroupQuery, command, params.bytes.get(), params.count);
        } else {
            commands().on_answer(krm::frame::kGroupControl, command, params.bytes.get(), params.count);
        }
    });
}

// min(width, capacity - 1) bytes of the field, then a NUL; nothing when the
// capacity is 0.
void check_text(const CallerBuffer& out, const Params& p, std::size_t offset, std::size_t width, bool accepted) {
    if (!accepted || out.size == 0) {
        check(out.untouched(), "text buffer untouched");
        return;
    }
    const std::size_t n = std::min(width, out.size - 1);
    for (std::size_t i = 0; i < n; ++i) check(out.bytes[i] == p.at(offset + i), "text byte");
    check(out.bytes[n] == 0, "text terminator");
    for (std::size_t i = n + 1; i < out.size; ++i) check(out.bytes[i] == kFill, "nothing past the terminator");
}

void query(std::uint8_t command, const std::uint8_t* caps, const Params& p) {
    const std::uint32_t n = p.count;
    answer_with(krm::frame::kGroupQuery, command, p);
    switch (command) {
        case 1: {
            std::int32_t mode = -7;
            const std::int32_t r = commands().get_mode(&mode);
            check(r == (n == 1 ? 1 : 0), "GetMode result");
            check(mode == (n == 1 ? p.at(0) : -7), "GetMode value");
            break;
        }
        case 2: {
            const std::size_t offsets[5] = {0, 8, 16, 32, 48};
            const std::size_t widths[5] = {8, 8, 16, 16, 16};
            std::vector<CallerBuffer> texts;
            for (int i = 0; i < 5; ++i) texts.emplace_back(caps[i] % 40);
            const std::int32_t r = commands().get_info_record(
                texts[0].text(), static_cast<std::uint32_t>(texts[0].size), texts[1].text(),
                static_cast<std::uint32_t>(texts[1].size), texts[2].text(), static_cast<std::uint32_t>(texts[2].size),
                texts[3].text(), static_cast<std::uint32_t>(texts[3].size), texts[4].text(),
                static_cast<std::uint32_t>(texts[4].size));
            check(r == (n >= 1 ? 1 : 0), "GetInfoRecord result");
            for (int i = 0; i < 5; ++i) check_text(texts[i], p, offsets[i], widths[i], r == 1);
            break;
        }
        case 3: {
            CallerBuffer text(caps[0] % 40);
            const std::int32_t r = commands().get_info_text(text.text(), static_cast<std::uint32_t>(text.size));
            check(r == (n >= 1 ? 1 : 0), "GetInfoText result");
            check_text(text, p, 0, 16, r == 1);
            break;
        }
        case 4: {
            // The read asks for the address the answer echoes, or (caps[2]
            // odd) for another: then the answer is another read's and must be
            // passed over, and an answer echoing the right address, its data
            // turned, follows it.
            const std::uint32_t echo = n >= 4 ? static_cast<std::uint32_t>(p.at(0) | p.at(1) << 8 | p.at(2) << 16 |
                                                                           static_cast<std::uint32_t>(p.at(3)) << 24)
                                              : 0x08010000;
            const bool stray = n >= 4 && (caps[2] & 1) != 0;
            const std::uint32_t asked = stray ? echo ^ 0x400 : echo;
            Params own(p.bytes.get(), n);
            for (int i = 0; i < 4; ++i)
                own.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(asked >> (8 * i));
            for (std::uint32_t i = 4; i < n; ++i) own.bytes[i] = static_cast<std::uint8_t>(~p.at(i));
            if (stray) {
                krm::fuzz::port_on_write([&](const std::uint8_t*, std::size_t) {
                    commands().on_answer(krm::frame::kGroupQuery, command, p.bytes.get(), n);
                    commands().on_answer(krm::frame::kGroupQuery, command, own.bytes.get(), n);
                });
            }
            CallerBuffer out((caps[0] | caps[1] << 8) % 2200);
            const std::int32_t r =
                commands().read_memory(asked, 1024, out.bytes.get(), static_cast<std::uint32_t>(out.size));
            if (stray) krm::fuzz::port_on_write(nullptr);
            check(r == (n >= 4 ? 1 : 0), "ReadMemory result");
            const Params& taken = stray ? own : p;
            const std::size_t copied = r == 1 ? std::min<std::size_t>({n - 4u, 2048, out.size}) : 0;
            for (std::size_t i = 0; i < copied; ++i) check(out.bytes[i] == taken.at(4 + i), "ReadMemory data");
            for (std::size_t i = copied; i < out.size; ++i) check(out.bytes[i] == kFill, "nothing past the data");
            break;
        }
        case 5: {
            std::uint8_t status = 0xEE;
            const std::int32_t r = commands().get_finish_status(&status);
            check(r == (n == 1 ? 1 : 0), "GetFinishStatus result");
            check(status == (n == 1 ? p.at(0) : 0xEE), "GetFinishStatus value");
            break;
        }
        default:
            // No slot: nothing is stored and no request waits for it.
            commands().on_answer(krm::frame::kGroupQuery, command, p.bytes.get(), n);
            break;
    }
}

// A WriteMemory of `count` bytes (up to 2100: beyond what one frame may
// carry) from a caller buffer of exactly that size.
std::optional<std::int32_t> write_memory(std::uint32_t count, const Params& p) {
    const std::uint32_t address = 0x08010000 + count;
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[count == 0 ? 1 : count]);
    for (std::uint32_t i = 0; i < count; ++i) data[i] = static_cast<std::uint8_t>(p.at(i % 64) + i / 64);
    std::vector<std::uint8_t> request;
    for (std::uint32_t v : {address, count})
        for (int shift = 0; shift < 32; shift += 8) request.push_back(static_cast<std::uint8_t>(v >> shift));
    request.insert(request.end(), data.get(), data.get() + count);
    int sent = 0;
    answer_with(krm::frame::kGroupControl, 4, p, &request, &sent);
    const std::int32_t r = commands().write_memory(address, data.get(), count);
    if (count > krm::Commands::kWriteMemoryMaxCount) {
        check(r == krm::protocol::kCommandTooLong && sent == 0, "an overlong write is refused unsent");
        return std::nullopt;
    }
    check(sent == 1, "one request per write");
    return r;
}

void control(std::uint8_t command, const std::uint8_t* caps, const Params& p) {
    if (command < 1 || command > 6) {
        commands().on_answer(krm::frame::kGroupControl, command, p.bytes.get(), p.count);
        return;
    }
    answer_with(krm::frame::kGroupControl, command, p);
    std::int32_t r = 0;
    switch (command) {
        case 1:
            r = commands().enter_update_mode();
            break;
        case 2:
            r = commands().unlock();
            break;
        case 3:
            r = commands().erase_flash();
            break;
        case 4: {
            const std::optional<std::int32_t> written = write_memory((caps[0] | caps[1] << 8) % 2100, p);
            if (!written) return;
            r = *written;
            break;
        }
        case 5:
            r = commands().finish_update();
            break;
        case 6:
            r = commands().reboot();
            break;
    }
    // The status byte as it stands, 0 for an answer of any other length.
    check(r == (p.count == 1 ? p.at(0) : 0), "control result");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    const bool is_control = data[0] & 0x80;
    const auto command = static_cast<std::uint8_t>(data[0] & 0x07);
    const Params params(data + 9, std::min<std::size_t>(size - 9, kParamBuffer));
    if (is_control) {
        control(command, data + 1, params);
    } else {
        query(command, data + 1, params);
    }
    krm::fuzz::port_on_write(nullptr);
    return 0;
}
