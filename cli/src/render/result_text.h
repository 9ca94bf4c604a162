// What the library's result codes mean, per export, in the words of its
// public header: the updater prints them beside every failure.
#pragma once

#include <cstdint>
#include <string_view>

#include "export_list.h"

namespace krm::cli {

// "unknown result code" for a code the export is not documented to return.
std::string_view result_meaning(Export call, std::int32_t code);

}  // namespace krm::cli
