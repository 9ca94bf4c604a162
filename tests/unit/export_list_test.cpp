// The one list of exports that the programs, the tests and the export checks
// share, against the public header that declares them.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "export_list.h"
#include "public_header_text.h"

namespace {

std::string header_text() { return kPublicHeaderText; }

TEST(ExportList, IsExactlyWhatThePublicHeaderDeclaresInItsOrder) {
    const std::string header = header_text();
    ASSERT_FALSE(header.empty());
    // Every declaration: "KRM4420_API <type> KRM4420_CALL MCU_Update_Name(".
    const std::regex declaration(R"(KRM4420_CALL\s+(MCU_Update_\w+)\s*\()");
    std::vector<std::string> declared;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator(); ++it)
        declared.push_back((*it)[1]);
    ASSERT_EQ(declared.size(), krm::kExportCount);
    for (std::size_t i = 0; i < declared.size(); ++i) EXPECT_EQ(declared[i], krm::kExportNames[i]) << "entry " << i;
}

TEST(ExportList, NamesAreDistinctAndEnumOrderMatches) {
    const std::set<std::string_view> names(krm::kExportNames.begin(), krm::kExportNames.end());
    EXPECT_EQ(names.size(), krm::kExportCount);
    EXPECT_EQ(krm::export_name(krm::Export::Get_DLL_Version), "MCU_Update_Get_DLL_Version");
    EXPECT_EQ(krm::export_name(krm::Export::DoCheck), "MCU_Update_DoCheck");
    EXPECT_EQ(krm::export_name(krm::Export::Reboot), "MCU_Update_Reboot");
}

}  // namespace
