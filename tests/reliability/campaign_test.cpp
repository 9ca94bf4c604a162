// The campaign against a lying device (campaign.h): a short seeded run of
// a few hundred cases in shards, each shard a test of its own so that ctest
// spreads them; and the long form, run by scripts/soak.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "campaign.h"

namespace krm::test::campaign {
namespace {

constexpr std::uint32_t kShards = 14;
constexpr std::uint32_t kCasesPerShard = 15;  // every operation twice and one more

// Seeds of the short run: 1 to kShards * kCasesPerShard.
class Campaign : public testing::TestWithParam<std::uint32_t> {};

TEST_P(Campaign, NoRunEndsInAFalseSuccessOrAWrongFile) {
    Tally tally;
    for (std::uint32_t i = 0; i < kCasesPerShard; ++i) {
        const Outcome outcome = run_case(GetParam() * kCasesPerShard + i + 1);
        tally.add(outcome);
        for (const std::string& line : outcome.breaks) ADD_FAILURE() << line;
    }
    std::cout << "campaign shard " << GetParam() << ": " << tally.summary() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Campaign, testing::Range(std::uint32_t{0}, kShards),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                             const std::uint32_t first = info.param * kCasesPerShard + 1;
                             return "Seeds" + std::to_string(first) + "To" + std::to_string(first + kCasesPerShard - 1);
                         });

std::uint32_t from_environment(const char* name, std::uint32_t otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : otherwise;
}

// The long form: KRM_SOAK_CASES cases from seed KRM_SOAK_FIRST_SEED on
// (defaults 10,000 from 100,000, clear of the short run's seeds). A line
// per hundred cases, every break as it comes, the figure at the end.
TEST(CampaignSoak, DISABLED_Seeds) {
    const std::uint32_t cases = from_environment("KRM_SOAK_CASES", 10000);
    const std::uint32_t first = from_environment("KRM_SOAK_FIRST_SEED", 100000);
    Tally tally;
    for (std::uint32_t seed = first; seed < first + cases; ++seed) {
        const Outcome outcome = run_case(seed);
        tally.add(outcome);
        for (const std::string& line : outcome.breaks) {
            ADD_FAILURE() << line;
            std::cout << "soak: BREAK " << line << std::endl;
        }
        if (tally.cases() % 100 == 0) std::cout << "soak: " << tally.summary() << std::endl;
    }
    std::cout << "soak: seeds " << first << " to " << first + cases - 1 << ": " << tally.summary() << std::endl;
}

}  // namespace
}  // namespace krm::test::campaign
