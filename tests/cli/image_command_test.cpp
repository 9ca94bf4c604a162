// `krm4420-update image`: what a file is, without a board. The two hashes
// must not be mixed up: --expect-sha256 takes the raw layout's, which for a
// HEX or S-record file is not the file's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json_output.h"
#include "sha256.h"
#include "text_images.h"
#include "updater_fixture.h"

namespace krm::test {
namespace {

const Bytes kImage = make_image(kImageSize, "KR442IMG", 21);

struct ImageCase {
    const char* name;
    std::function<Bytes()> file;
    const char* format;  // the format's name; nullptr for a file that is no image
    int exit_code;
    const char* said;  // on standard error, for a file refused
};

void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

class ImageCommand : public testing::TestWithParam<ImageCase> {
protected:
    TempDir dir;
    Bytes file = GetParam().file();
    std::string path = dir.write("firmware", file);
};

TEST_P(ImageCommand, ShowsTheFormatIdSizesAndBothHashes) {
    const ImageCase& c = GetParam();
    const ChildResult as_json = run_updater({"image", "--json", path});
    const ChildResult as_text = run_updater({"image", path});
    EXPECT_EQ(as_json.exit_code, c.exit_code) << describe(as_json);
    EXPECT_EQ(as_text.exit_code, c.exit_code) << describe(as_text);
    if (c.said != nullptr) {
        EXPECT_TRUE(contains(as_json.err, c.said)) << describe(as_json);
        EXPECT_TRUE(contains(as_text.err, c.said)) << describe(as_text);
    }
    if (c.format == nullptr) {
        EXPECT_EQ(as_json.out, "");
        EXPECT_EQ(as_text.out, "");
        return;
    }
    // A text file stands for the flash it fills; a raw file is that flash.
    const bool raw = std::string(c.format) == "raw binary";
    const Bytes layout = raw ? file : raw_layout(kImage);
    const std::string layout_sha = sha256_hex(layout);
    const std::string file_sha = sha256_hex(file);

    const auto lines = json_lines(as_json.out);
    ASSERT_EQ(lines.size(), 1u) << as_json.out;
    const json& facts = lines[0];
    EXPECT_EQ(facts.at("path"), path);
    EXPECT_EQ(facts.at("format"), c.format);
    EXPECT_EQ(facts.at("id"), std::string(reinterpret_cast<const char*>(&layout[0xFFE0]), 8));
    EXPECT_EQ(facts.at("size"), layout.size());
    EXPECT_EQ(facts.at("application_bytes"), layout.size() > kApp ? layout.size() - kApp : 0);
    EXPECT_EQ(facts.at("sha256"), layout_sha);
    EXPECT_EQ(facts.at("file_size"), file.size());
    EXPECT_EQ(facts.at("file_sha256"), file_sha);
    EXPECT_EQ(facts.at("accepted"), c.exit_code == 0);
    EXPECT_EQ(raw, layout_sha == file_sha) << "the case does not tell the two hashes apart";

    EXPECT_TRUE(contains(as_text.out, "Format          " + std::string(c.format) + "\n")) << as_text.out;
    EXPECT_TRUE(contains(as_text.out, "SHA-256 raw     " + layout_sha + "  (what --expect-sha256")) << as_text.out;
    EXPECT_TRUE(contains(as_text.out, "SHA-256 file    " + file_sha + "  (what sha256sum")) << as_text.out;
    EXPECT_TRUE(contains(as_text.out, "File size       " + std::to_string(file.size()) + " bytes\n")) << as_text.out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ImageCommand,
    testing::Values(ImageCase{"Raw", [] { return kImage; }, "raw binary", 0, nullptr},
                    ImageCase{"IntelHex", [] { return text_bytes(intel_hex(kImage)); }, "Intel HEX", 0, nullptr},
                    ImageCase{"SRecord", [] { return text_bytes(s_records(kImage)); }, "Motorola S-record", 0, nullptr},
                    ImageCase{"WrongId", [] { return make_image(kImageSize, "XK442BAD"); }, "raw binary", 4,
                              "\"KR442\""},
                    ImageCase{"NoApplicationArea", [] { return make_image(kApp); }, "raw binary", 4, "application"},
                    ImageCase{"HexWithABadChecksum", [] { return text_bytes(with_bad_checksum(intel_hex(kImage), 5)); },
                              nullptr, 3, "line 5: "},
                    ImageCase{"Empty", [] { return Bytes{}; }, nullptr, 3, "is empty"}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

TEST(ImageCommandFile, AMissingFileIsNamedWithTheSystemsReason) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing.hex").string();
    const ChildResult r = run_updater({"image", missing});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_TRUE(contains(r.err, "missing.hex")) << describe(r);
    EXPECT_TRUE(contains(r.err, "No such file or directory")) << describe(r);
}

// What `image` calls the raw layout's hash is what --expect-sha256 takes
// (the port is then the next thing to fail, exit 5); the HEX file's own hash
// is refused before the port is touched (exit 18).
TEST(ImageCommandFile, ItsRawHashIsTheOneExpectSha256Takes) {
    TempDir dir;
    const std::string hex = dir.write("firmware.hex", text_bytes(intel_hex(kImage)));
    const auto facts = json_lines(run_updater({"image", "--json", hex}).out);
    ASSERT_EQ(facts.size(), 1u);
    const std::string no_port = (dir.path() / "ttyUSB9").string();
    struct {
        const char* hash;
        int exit_code;
    } const cases[] = {{"sha256", 5}, {"file_sha256", 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        const ChildResult r =
            run_updater({"--port", no_port, "--expect-sha256", facts[0].at(c.hash).get<std::string>(), hex});
        EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
    }
}

}  // namespace
}  // namespace krm::test
