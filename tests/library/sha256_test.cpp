// SHA-256 against the FIPS 180-4 examples and, around the padding's block
// boundaries, against sha256sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sha256.h"

namespace krm {
namespace {

// The digest is the expected text: 64 lower-case hex digits for the 32 bytes of a SHA-256 result.
// The case of the letters counts, as the test compares text and not bytes.
struct Vector {
    const char* name;
    std::vector<std::uint8_t> message;
    const char* digest;
};

void PrintTo(const Vector& v, std::ostream* os) {
    *os << v.name;
}

// The range ends before the string's terminating zero, so text("abc") is the three bytes 61 62 63.
// One more byte would change the whole digest.
std::vector<std::uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

// 0, 1, 2, ...: no two blocks alike, so a block taken twice or out of order shows.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> m(n);
    // The cast keeps the low eight bits, so the values would start again at 0 from index 256. The
    // longest message below has 128 bytes and stays clear of that.
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
    return m;
}

class Sha256 : public testing::TestWithParam<Vector> {};

TEST_P(Sha256, MatchesTheReferenceDigest) {
    EXPECT_EQ(sha256_hex(GetParam().message), GetParam().digest);
}

// Padding needs nine bytes, one for the marker and eight for the length. The empty message is
// therefore one block of padding alone; 448 bits are 56 bytes, and 56 + 9 = 65 spills into a
// second block; 896 bits are 112 bytes, and 121 still fit into two. A million bytes are exactly
// 15625 blocks, so their padding fills one more block by itself.
INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256,
    testing::Values(
        Vector{"Empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"Abc", text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"Message448Bits", text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"Message896Bits",
               text("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
                    "opqrstnopqrstu"),
               "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        Vector{"MillionA", std::vector<std::uint8_t>(1000000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const testing::TestParamInfo<Vector>& info) { return info.param.name; });

// 55 bytes leave just room for the marker and the length; 56 push them into
// a second block; 64 fill a block exactly.
INSTANTIATE_TEST_SUITE_P(
    BlockBoundaries, Sha256,
    testing::Values(
        Vector{"Length55", counting(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        Vector{"Length56", counting(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        Vector{"Length63", counting(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        Vector{"Length64", counting(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        Vector{"Length65", counting(65), "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        Vector{"Length119", counting(119), "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
        Vector{"Length120", counting(120), "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
        Vector{"Length128", counting(128), "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5"}),
    [](const testing::TestParamInfo<Vector>& info) { return info.param.name; });

}  // namespace
}  // namespace krm
