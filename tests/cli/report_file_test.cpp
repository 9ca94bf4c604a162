// A report file that several stations append to at once: every record,
// however long, lands as one whole line, never split by another's. Two
// processes (what two stations are) append long records at the same time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include "report.h"
#include "test_image.h"

namespace krm::cli {
namespace {

using nlohmann::json;

constexpr int kRecordsEach = 1000;

// Records far longer than a stdio buffer (4 KiB), of varying length.
std::string record(int writer, int n) {
    const std::size_t pad = 5000 + static_cast<std::size_t>((n * 7919 + writer * 104729) % 9000);
    return json{{"writer", writer}, {"n", n}, {"pad", std::string(pad, static_cast<char>('a' + writer))}}.dump();
}

// Which record a line is, when it is exactly one of them.
std::optional<std::pair<int, int>> whole_record(const std::string& line) {
    const json value = json::parse(line, nullptr, false);
    if (!value.is_object() || !value.contains("writer") || !value.contains("n")) return std::nullopt;
    if (!value["writer"].is_number_integer() || !value["n"].is_number_integer()) return std::nullopt;
    const int writer = value["writer"], n = value["n"];
    if (line != record(writer, n)) return std::nullopt;
    return std::pair{writer, n};
}

// Starts when the parent says so, so that both writers append at once.
[[noreturn]] void append_records(const std::string& path, int writer, int start) {
    char go = 0;
    if (::read(start, &go, 1) != 1) std::_Exit(2);
    ReportFile report(path);
    bool ok = !report.error();
    for (int n = 0; n < kRecordsEach && ok; ++n) ok = report.append(record(writer, n));
    std::_Exit(ok ? 0 : 1);
}

TEST(ReportFileAppends, FromTwoProcessesAtOnceKeepEveryRecordWhole) {
    test::TempDir dir;
    const std::string path = (dir.path() / "line.jsonl").string();
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = ::fork();
        ASSERT_GE(writers[w], 0) << "fork";
        if (writers[w] == 0) append_records(path, w, start[0]);
    }
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }

    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::set<std::pair<int, int>> seen;
    int broken = 0;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        const auto which = whole_record(text.substr(begin, end - begin));
        if (which) {
            seen.insert(*which);
        } else {
            ++broken;
        }
        begin = end + 1;
    }
    EXPECT_EQ(begin, text.size()) << "the file ends inside a line";
    EXPECT_EQ(broken, 0) << "lines that are not one whole record";
    EXPECT_EQ(seen.size(), 2u * kRecordsEach) << "records missing";
}

}  // namespace
}  // namespace krm::cli
