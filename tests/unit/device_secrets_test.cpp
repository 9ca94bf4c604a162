#include "device_secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>

#ifdef _WIN32
// The Windows C runtime spells these _putenv_s; an empty value removes the variable.
static int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
static int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace {

TEST(ParseHex, AcceptsExactlyTheRightNumberOfDigits) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"0123456789ab", true}, {"ABCDEFabcdef", true}, {"0123456789a", false},
                 {"0123456789abc", false}, {"0123456789ag", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        std::uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(krm::secrets::parse_hex(c.text, out, 6), c.ok) << (c.text ? c.text : "(null)");
        if (!c.ok) {
            EXPECT_EQ(out[0], 0xEE) << "a refused value must leave the output alone";
        }
    }
    std::uint8_t out[6];
    ASSERT_TRUE(krm::secrets::parse_hex("00ff10A5c3 7", out, 6) == false);
    ASSERT_TRUE(krm::secrets::parse_hex("00ff10A5c37e", out, 6));
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[3], 0xA5);
    EXPECT_EQ(out[5], 0x7E);
}

TEST(UnlockKey, EnvironmentOverridesOnlyWhenWellFormed) {
    using krm::secrets::KeySource;
    ::unsetenv("KRM4420_UNLOCK_KEY");
    const auto built_in = krm::secrets::unlock_key();
    EXPECT_EQ(krm::secrets::unlock_key_source(), KeySource::BuiltIn);

    ::setenv("KRM4420_UNLOCK_KEY", "a1b2c3d4e5f6", 1);
    const std::array<std::uint8_t, 6> expected{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    EXPECT_EQ(krm::secrets::unlock_key(), expected);
    EXPECT_EQ(krm::secrets::unlock_key_source(), KeySource::Environment);

    // Ignored, and said to be: a program can then warn its user.
    ::setenv("KRM4420_UNLOCK_KEY", "not-a-key", 1);
    EXPECT_EQ(krm::secrets::unlock_key(), built_in);
    EXPECT_EQ(krm::secrets::unlock_key_source(), KeySource::EnvironmentIgnored);
    ::unsetenv("KRM4420_UNLOCK_KEY");
}

}  // namespace
