// krm4420.dll as a Windows test program links it, against simulated boards
// on the Linux host reached through Wine as COM ports. scripts/windows-test
// starts krm4420-devsim on each port of KRM_TEST_CAPI_PORTS ("COM6,COM7")
// and names the image in KRM_TEST_IMAGE (a Windows path).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "krm4420.h"

namespace {

using ErrorPtr = std::unique_ptr<krm_error, decltype(&krm_error_free)>;
// Takes ownership of the error a call returns. Null means success here, and unique_ptr does not
// run its deleter on null.
ErrorPtr own(krm_error* e) { return {e, &krm_error_free}; }

// Gives "step/cause: message", or an empty string for no error, so callers can test for success by
// comparing with "". The result is a copy and outlives the error.
std::string text_of(const krm_error* e) {
    return e ? std::string(krm_error_step(e)) + "/" + krm_error_cause_name(e) + ": " + krm_error_message(e) : "";
}

std::vector<std::string> ports_from_environment() {
    std::vector<std::string> ports;
    const char* given = std::getenv("KRM_TEST_CAPI_PORTS");
    std::stringstream list(given ? given : "");
    // Empty entries are dropped: "COM6,,COM7" gives two ports, and an unset variable gives none.
    for (std::string port; std::getline(list, port, ',');)
        if (!port.empty()) ports.push_back(port);
    return ports;
}

TEST(CApiOnComPorts, BoardsOnTwoThreadsAreUpdatedAndVerified) {
    const std::vector<std::string> ports = ports_from_environment();
    const char* image_path = std::getenv("KRM_TEST_IMAGE");
    if (ports.empty() || image_path == nullptr) GTEST_SKIP() << "KRM_TEST_CAPI_PORTS and KRM_TEST_IMAGE name none";
    krm_image* image = nullptr;
    auto loaded = own(krm_image_load(image_path, &image));
    ASSERT_EQ(loaded, nullptr) << text_of(loaded.get());

    std::vector<std::string> errors(ports.size());
    // Both vectors get their full size before any thread starts, so each thread writes only its
    // own element and nothing reallocates. A value still at -1 shows that the verify stored no
    // result.
    std::vector<int> equal(ports.size(), -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            krm_board* board = nullptr;
            auto e = own(krm_board_open(ports[i].c_str(), nullptr, &board));
            // Each step runs only if the one before left no error, so the first failure is the one
            // reported.
            if (!e) e = own(krm_board_update(board, image, nullptr, nullptr));
            if (!e) e = own(krm_board_verify(board, image, &equal[i], nullptr));
            errors[i] = text_of(e.get());
            krm_board_close(board);
        });
    }
    // Joining comes before the results are read and before the image, which all the threads share,
    // is freed.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(ports[i]);
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(equal[i], 1);
    }
    krm_image_free(image);
}

TEST(CApiOnComPorts, APortThatIsNotThereIsALineErrorOfTheConnect) {
    krm_board* board = nullptr;
    auto e = own(krm_board_open("COM99", nullptr, &board));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(krm_error_step(e.get()), "connect");
    EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_LINE) << text_of(e.get());
    EXPECT_EQ(board, nullptr);
}

TEST(CApiOnComPorts, NullArgumentsAreUsageErrors) {
    auto e = own(krm_board_update(nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_USAGE);
    // The assignment frees the first error before e holds the second.
    e = own(krm_image_load(nullptr, nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(krm_error_cause(e.get()), KRM_CAUSE_USAGE);
}

}  // namespace
