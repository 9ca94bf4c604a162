// What the C API's tests share: errors owned for the length of a check and
// told as one line, boards opened with short time-outs, images from bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "krm4420.h"
#include "test_image.h"

namespace krm::test {

// Owns an error for the length of a check.
using ErrorPtr = std::unique_ptr<krm_error, decltype(&krm_error_free)>;
inline ErrorPtr own(krm_error* e) {
    return {e, &krm_error_free};
}

// A tenth of the loader's time-outs: an answer time-out of 200 ms, an erase
// of 2 s; logic, not timing, is what these tests are about.
inline constexpr double kScale = 0.1;

inline std::string text_of(const krm_error* e) {
    return e ? std::string(krm_error_step(e)) + "/" + krm_error_cause_name(e) + ": " + krm_error_message(e) : "";
}

// The board on port with kScale's time-outs; NULL (and a failed check) when
// it does not open.
inline krm_board* open_board(const std::string& port) {
    krm_board_options options;
    krm_board_options_init(&options);
    options.timeout_scale = kScale;
    krm_board* board = nullptr;
    auto e = own(krm_board_open(port.c_str(), &options, &board));
    EXPECT_EQ(e, nullptr) << text_of(e.get());
    return board;
}

inline krm_image* image_of(const Bytes& bytes) {
    krm_image* image = nullptr;
    auto e = own(krm_image_from_memory(bytes.data(), bytes.size(), &image));
    EXPECT_EQ(e, nullptr) << text_of(e.get());
    return image;
}

}  // namespace krm::test
