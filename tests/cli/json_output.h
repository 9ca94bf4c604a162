// Reading back what the updater writes for machines: JSON Lines on its
// standard output and in --report files, parsed with a real JSON parser,
// and the files it leaves.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test_image.h"

namespace krm::test {

using nlohmann::json;

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Bytes file_bytes(const std::filesystem::path& path) {
    const std::string text = file_text(path);
    return Bytes(text.begin(), text.end());
}

// Every line of the text as a JSON value. A line that is not JSON (a blank
// one included) fails the test and is left out.
inline std::vector<json> json_lines(const std::string& text) {
    std::vector<json> values;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        EXPECT_NE(end, std::string::npos) << "the last line has no newline: " << text.substr(begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        json value = json::parse(line, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << "not a JSON line: \"" << line << "\"";
        if (!value.is_discarded()) values.push_back(std::move(value));
        begin = end + 1;
    }
    return values;
}

// The lines of a report file that are complete JSON: what a reader polling
// the file while the station writes it can count.
inline std::size_t complete_records(const std::filesystem::path& path) {
    const std::string text = file_text(path);
    std::size_t n = 0;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        if (!json::parse(text.substr(begin, end - begin), nullptr, false).is_discarded()) ++n;
        begin = end + 1;
    }
    return n;
}

// The values of one type ("result", "progress", ...), in order.
// The records of a report or a JSON stream by port; a port with two
// records fails the test.
inline std::map<std::string, json> by_port(const std::vector<json>& records) {
    std::map<std::string, json> map;
    for (const json& r : records) {
        const std::string port = r.value("port", "");
        EXPECT_EQ(map.count(port), 0u) << "two records for " << port;
        map[port] = r;
    }
    return map;
}

inline std::vector<json> of_type(const std::vector<json>& values, const std::string& type) {
    std::vector<json> picked;
    for (const json& v : values)
        if (v.is_object() && v.value("type", "") == type) picked.push_back(v);
    return picked;
}

// "2026-12-17T06:40:00.123Z" as seconds since the epoch, or nothing when
// the text is not an ISO 8601 UTC time with milliseconds.
inline std::optional<double> utc_seconds(const json& value) {
    if (!value.is_string()) return std::nullopt;
    static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z)");
    std::smatch m;
    const std::string text = value.get<std::string>();
    if (!std::regex_match(text, m, form)) return std::nullopt;
    std::tm t{};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    return static_cast<double>(::timegm(&t)) + std::stoi(m[7]) / 1000.0;
}

inline double utc_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace krm::test
