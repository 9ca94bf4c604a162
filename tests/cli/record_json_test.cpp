// A board's record as JSON: what it says of a failure's cause, taken from
// the library's Error, read back with a real parser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>

#include "report.h"

namespace krm::cli {
namespace {

using nlohmann::json;

// An error as the library would hand it over, or none for a board that passed, with the JSON value
// its record must carry.
struct CauseCase {
    const char* name;
    std::optional<Error> error;
    json cause;  // the record's "cause" as a parser reads it
};

void PrintTo(const CauseCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds an Error whose step and words are the same in every case, then lets set fill in the one
// detail under test. As set is a plain function pointer, only lambdas without captures can be
// passed; null leaves the error as make_error built it.
Error error_with(Cause cause, void (*set)(Error&) = nullptr) {
    Error e = make_error(Step::Program, cause, "what happened");
    if (set != nullptr) set(e);
    return e;
}

class RecordCause : public testing::TestWithParam<CauseCase> {};

TEST_P(RecordCause, IsWrittenFromTheError) {
    BoardRecord record;
    record.operation = "update";
    record.port = "/dev/ttyUSB0";
    // Result and cause are set together, so that no case describes a passed board with a cause or
    // a failed one without.
    record.result = GetParam().error ? BoardResult::Failed : BoardResult::Passed;
    record.cause = GetParam().error;
    // Text that is not valid JSON makes parse throw, which fails the test.
    const json line = json::parse(record_json(record));
    EXPECT_EQ(line.at("schema"), kSchema);
    // The key must be there even for a passed board, where its value is null; a missing key and a
    // null one are different things to a reader.
    ASSERT_TRUE(line.contains("cause")) << line;
    EXPECT_EQ(line.at("cause"), GetParam().cause) << line;
}

// The objects are compared whole, so a key that is missing, added or renamed fails the case, and
// details that do not apply must be null instead of left out. Numbers are written as JSON numbers:
// status 0x03 reads back as 3, address 0x08010400 as 134284288.
INSTANTIATE_TEST_SUITE_P(
    Causes, RecordCause,
    testing::Values(
        CauseCase{"NoneWhenPassed", std::nullopt, nullptr},
        CauseCase{"SilentDevice", error_with(Cause::Timeout),
                  json{{"kind", "timeout"}, {"status", nullptr}, {"os_error", nullptr}, {"address", nullptr}}},
        CauseCase{"RefusalWithItsStatusByte", error_with(Cause::Refused, [](Error& e) { e.status = 0x03; }),
                  json{{"kind", "refused"}, {"status", 3}, {"os_error", nullptr}, {"address", nullptr}}},
        CauseCase{
            "PortGoneWithTheSystemsWords", error_with(Cause::Line, [](Error& e) { e.os_error = "Input/output error"; }),
            json{{"kind", "line"}, {"status", nullptr}, {"os_error", "Input/output error"}, {"address", nullptr}}},
        CauseCase{"DiffersAtAnAddress", error_with(Cause::Differs, [](Error& e) { e.address = 0x08010400; }),
                  json{{"kind", "differs"}, {"status", nullptr}, {"os_error", nullptr}, {"address", 0x08010400}}},
        CauseCase{
            "FileWithTheSystemsWords",
            error_with(Cause::File, [](Error& e) { e.os_error = "No space left on device"; }),
            json{{"kind", "file"}, {"status", nullptr}, {"os_error", "No space left on device"}, {"address", nullptr}}},
        CauseCase{"Usage", error_with(Cause::Usage),
                  json{{"kind", "usage"}, {"status", nullptr}, {"os_error", nullptr}, {"address", nullptr}}}),
    [](const testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

// The result's name is what a line's scripts match on: each as the README
// lists it.
struct ResultCase {
    BoardResult result;
    const char* name;
};

void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << c.name;
}

// Apart from the cause tests, because here only the result varies and no error is attached, not
// even to the failed ones.
class RecordResult : public testing::TestWithParam<ResultCase> {};

TEST_P(RecordResult, IsNamedAsDocumented) {
    BoardRecord record;
    record.operation = "verify";
    record.result = GetParam().result;
    EXPECT_EQ(json::parse(record_json(record)).at("result"), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Results, RecordResult,
                         testing::Values(ResultCase{BoardResult::Passed, "passed"},
                                         ResultCase{BoardResult::UpToDate, "up-to-date"},
                                         ResultCase{BoardResult::Failed, "failed"},
                                         ResultCase{BoardResult::Interrupted, "interrupted"},
                                         ResultCase{BoardResult::Differs, "differs"},
                                         ResultCase{BoardResult::Unfinished, "unfinished"}),
                         [](const testing::TestParamInfo<ResultCase>& info) {
                             // GoogleTest takes only letters, digits and underscores in a test's
                             // name, so the hyphens are dropped: "up-to-date" runs as "uptodate".
                             // Two results that differ only in hyphens would collide.
                             std::string name;
                             for (const char c : std::string(info.param.name))
                                 if (c != '-') name += c;
                             return name;
                         });

}  // namespace
}  // namespace krm::cli
