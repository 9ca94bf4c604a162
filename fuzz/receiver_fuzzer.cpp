// The library's real receiver thread and frame reader, fed arbitrary bytes
// through an in-memory port. After the garbage has been read, two requests
// must still get their answers whole: a short GetInfoRecord answer (the
// store reads past its parameter count, where it must find zeros and never
// bytes of an earlier frame) and a ReadMemory answer carrying data from the
// input. The reader's raw-body, body and parameter buffers are the link's
// own members, which AddressSanitizer guards.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frame_codec.h"
#include "memory_session.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "receiver check failed: %s\n", what);
    std::abort();
}

Bytes encode_answer(std::uint8_t group, std::uint8_t command, const Bytes& params) {
    Bytes body{0x03, group, command};
    body.insert(body.end(), params.begin(), params.end());
    body.push_back(0);  // room for the CRC
    Bytes wire(krm::frame::max_encoded_size(body.size() - 1));
    wire.resize(krm::frame::encode(body.data(), body.size() - 1, wire.data()));
    return wire;
}

// Answers the next request written to the port with `answer`.
void answer_next_request_with(Bytes answer) {
    krm::fuzz::port_on_write([answer = std::move(answer)](const std::uint8_t*, std::size_t) {
        krm::fuzz::port_feed(answer.data(), answer.size());
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    krm::Commands& commands = krm::fuzz::session().commands();
    krm::fuzz::port_on_write(nullptr);
    krm::fuzz::port_feed(data, size);
    check(krm::fuzz::port_wait_drained(5s), "the receiver reads all input");

    // 1 to 63 parameter bytes: the record's remaining bytes must read as zero.
    const std::size_t info_count = 1 + size % 63;
    Bytes info(info_count);
    for (std::size_t i = 0; i < info_count; ++i) info[i] = static_cast<std::uint8_t>(0xA0 + i);
    answer_next_request_with(encode_answer(krm::frame::kGroupQuery, 2, info));
    char text[5][33];
    std::memset(text, 0x55, sizeof text);
    check(commands.get_info_record(text[0], 33, text[1], 33, text[2], 33, text[3], 33, text[4], 33) == 1,
          "GetInfoRecord answered after the garbage");
    const std::size_t offsets[5] = {0, 8, 16, 32, 48};
    const std::size_t widths[5] = {8, 8, 16, 16, 16};
    for (int f = 0; f < 5; ++f) {
        for (std::size_t i = 0; i < widths[f]; ++i) {
            const std::size_t at = offsets[f] + i;
            const auto expected = at < info_count ? static_cast<char>(info[at]) : '\0';
            check(text[f][i] == expected, "record field byte (zero past the parameter count)");
        }
        check(text[f][widths[f]] == '\0', "record field terminated");
    }

    // A ReadMemory answer with up to 2048 data bytes from the input.
    const std::size_t data_count = std::min<std::size_t>(size, 2048);
    Bytes read_answer{0x00, 0x04, 0x01, 0x08};
    read_answer.insert(read_answer.end(), data, data + data_count);
    answer_next_request_with(encode_answer(krm::frame::kGroupQuery, 4, read_answer));
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[2048]);
    std::memset(buffer.get(), 0x55, 2048);
    check(commands.read_memory(0x08010400, 1024, buffer.get(), 2048) == 1, "ReadMemory answered");
    check(data_count == 0 || std::memcmp(buffer.get(), data, data_count) == 0, "ReadMemory data");
    for (std::size_t i = data_count; i < 2048; ++i) check(buffer[i] == 0x55, "nothing written past the data");

    krm::fuzz::port_on_write(nullptr);
    return 0;
}
