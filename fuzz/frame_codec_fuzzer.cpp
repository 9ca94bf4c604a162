// Frame assembly and decoding fed arbitrary byte streams, byte by byte as the
// receiver feeds them. Every step is compared with a plain model of the wire
// rules, every decoded frame is encoded again and must decode to the same
// fields, and a valid frame sent after the stream must come out whole. The
// assembler, the body buffer and the parameter buffer are heap blocks of
// exactly their nominal size, so AddressSanitizer sees any write past them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frame_codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using krm::frame::Assembler;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "frame codec check failed: %s\n", what);
    std::abort();
}

// The bitwise rule, independent of the library's nibble table.
std::uint8_t model_crc(const std::uint8_t* data, std::size_t length) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x5A) : crc << 1;
    }
    return crc;
}

struct ModelFrame {
    int result = 0;
    Bytes body;  // unescaped, CRC included
};

ModelFrame model_decode(const std::uint8_t* raw, std::size_t length) {
    ModelFrame f;
    for (std::size_t i = 0; i < length; ++i) {
        if (raw[i] != 0xF0) {
            f.body.push_back(raw[i]);
            continue;
        }
        if (i + 1 == length || raw[i + 1] > 0x03) {
            f.result = -7;
            return f;
        }
        f.body.push_back(static_cast<std::uint8_t>(0xF0 + raw[++i]));
    }
    if (f.body.size() < 2) {
        f.result = -7;
    } else if (model_crc(f.body.data(), f.body.size() - 1) != f.body.back()) {
        f.result = -8;
    } else {
        f.result = f.body.size() == 2 ? -7 : 1;
    }
    return f;
}

// Assembly as a small state machine over a growing vector.
struct ModelAssembler {
    bool collecting = false;
    Bytes raw;

    Assembler::Step push(std::uint8_t b) {
        if (!collecting) {
            if (b != 0xF1) return Assembler::Step::Hunting;
            collecting = true;
            raw.clear();
            return Assembler::Step::Collecting;
        }
        if (b == 0xF1) {
            raw.clear();
            return Assembler::Step::Collecting;
        }
        if (b == 0xF2) {
            collecting = false;
            return Assembler::Step::Complete;
        }
        if (raw.size() >= 4096) {
            collecting = false;
            raw.clear();
            return Assembler::Step::Overflow;
        }
        raw.push_back(b);
        return Assembler::Step::Collecting;
    }
};

struct Receiver {
    std::unique_ptr<Assembler> assembler = std::make_unique<Assembler>();
    std::unique_ptr<std::uint8_t[]> body{new std::uint8_t[krm::frame::kMaxRawBody]};
    std::unique_ptr<std::uint8_t[]> params{new std::uint8_t[krm::frame::kMaxRawBody]};
    ModelAssembler model;

    // Decodes a complete raw body as the receiver does, checks it against the
    // model, and copies the parameters out like the receiver's frame reader.
    int decode(const std::uint8_t* raw, std::size_t length, krm::frame::Decoded& out) {
        std::memset(params.get(), 0, krm::frame::kMaxRawBody);
        const int result = krm::frame::decode(raw, length, body.get(), out);
        const ModelFrame expected = model_decode(raw, length);
        check(result == expected.result, "decode result matches the model");
        if (result != 1) return result;
        const Bytes& b = expected.body;
        check(out.address == b[0] && out.group == b[1] && out.command == b[2], "header bytes");
        check(out.param_count == (b.size() == 3 ? 0 : b.size() - 4), "parameter count");
        check(out.params == body.get() + 3, "parameters start behind the header");
        check(out.param_count + 4 <= krm::frame::kMaxRawBody, "parameters fit the parameter buffer");
        std::memcpy(params.get(), out.params, out.param_count);
        check(out.param_count == 0 || std::memcmp(params.get(), b.data() + 3, out.param_count) == 0, "parameter bytes");
        return result;
    }

    // Feeds one byte to the library's assembler and to the model; returns
    // the step, and decodes a completed frame.
    Assembler::Step push(std::uint8_t byte, int* decoded_result = nullptr, krm::frame::Decoded* out = nullptr) {
        const Assembler::Step step = assembler->push(byte);
        check(step == model.push(byte), "assembly step matches the model");
        if (step == Assembler::Step::Complete) {
            check(assembler->raw_length() == model.raw.size(), "raw body length");
            check(model.raw.empty() || std::memcmp(assembler->raw(), model.raw.data(), model.raw.size()) == 0,
                  "raw body bytes");
            krm::frame::Decoded local;
            krm::frame::Decoded& d = out ? *out : local;
            const int r = decode(assembler->raw(), assembler->raw_length(), d);
            if (decoded_result) *decoded_result = r;
            if (r == 1) round_trip(d);
        }
        return step;
    }

    // A decoded frame, encoded again, decodes to the same fields.
    void round_trip(const krm::frame::Decoded& d) {
        const std::size_t length = 3 + d.param_count;
        std::unique_ptr<std::uint8_t[]> again(new std::uint8_t[length + 1]);
        again[0] = d.address;
        again[1] = d.group;
        again[2] = d.command;
        std::memcpy(again.get() + 3, d.params, d.param_count);
        const std::size_t capacity = krm::frame::max_encoded_size(length);
        std::unique_ptr<std::uint8_t[]> wire(new std::uint8_t[capacity]);
        const std::size_t n = krm::frame::encode(again.get(), length, wire.get());
        check(n <= capacity && n >= 6, "encoded length within its bound");
        check(wire[0] == 0xF1 && wire[n - 1] == 0xF2, "start and end byte");
        for (std::size_t i = 1; i + 1 < n; ++i) check(wire[i] != 0xF1 && wire[i] != 0xF2, "no framing byte inside");
        std::unique_ptr<std::uint8_t[]> body2(new std::uint8_t[krm::frame::kMaxRawBody]);
        krm::frame::Decoded d2;
        check(krm::frame::decode(wire.get() + 1, n - 2, body2.get(), d2) == 1, "re-encoded frame decodes");
        check(d2.address == d.address && d2.group == d.group && d2.command == d.command &&
                  d2.param_count == d.param_count && std::memcmp(d2.params, d.params, d.param_count) == 0,
              "re-encoded frame keeps its fields");
    }
};

// A frame as the device sends it, escaped by hand.
Bytes model_encode(const Bytes& body_without_crc) {
    Bytes body = body_without_crc;
    body.push_back(model_crc(body.data(), body.size()));
    Bytes wire{0xF1};
    for (std::uint8_t b : body) {
        if (b >= 0xF0 && b <= 0xF3) {
            wire.push_back(0xF0);
            wire.push_back(static_cast<std::uint8_t>(b - 0xF0));
        } else {
            wire.push_back(b);
        }
    }
    wire.push_back(0xF2);
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Receiver rx;
    for (std::size_t i = 0; i < size; ++i) rx.push(data[i]);

    // Whatever came before, a valid frame is still received whole. Its
    // parameters come from the input, so escapes and lengths vary; the
    // largest one (escaped, at most 2 * (3 + 2040 + 1)) still fits 4096 raw bytes.
    Bytes body{0x03, 0x02, 0x04};
    const std::size_t n = size < 2040 ? size : 2040;
    body.insert(body.end(), data, data + n);
    const Bytes wire = model_encode(body);
    int result = 0;
    krm::frame::Decoded out;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        const Assembler::Step step = rx.push(wire[i], &result, &out);
        check((step == Assembler::Step::Complete) == (i + 1 == wire.size()), "completes exactly at its end byte");
    }
    check(result == 1, "valid frame after the stream decodes");
    check(out.address == 0x03 && out.group == 0x02 && out.command == 0x04 && out.param_count == n, "its header");
    check(n == 0 || std::memcmp(out.params, data, n) == 0, "its parameters");

    // The library's encoder sends exactly the bytes the device would.
    std::unique_ptr<std::uint8_t[]> lib_body(new std::uint8_t[body.size() + 1]);
    std::memcpy(lib_body.get(), body.data(), body.size());
    std::unique_ptr<std::uint8_t[]> lib_wire(new std::uint8_t[krm::frame::max_encoded_size(body.size())]);
    const std::size_t lib_n = krm::frame::encode(lib_body.get(), body.size(), lib_wire.get());
    check(lib_n == wire.size() && std::memcmp(lib_wire.get(), wire.data(), lib_n) == 0, "encoder matches the model");
    return 0;
}
