// The library's version as MCU_Update_Get_DLL_Version reports it.
#pragma once

#include <cstdint>

namespace krm {

inline constexpr std::int32_t kLibraryMajor = 1;
inline constexpr std::int32_t kLibraryMinor = 0;

}  // namespace krm
