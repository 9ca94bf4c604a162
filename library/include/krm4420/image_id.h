// What makes an image one of this board's: the ID string at offset 0xFFE0
// begins with "KR442". The one rule, for the dialog (which sees the ID only
// as the loader's export copies it) and for krm::Image alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace krm {

inline constexpr std::string_view kAcceptedIdPrefix = "KR442";

// id: the ID as the loader copies it, capacity bytes of it looked at.
inline bool has_accepted_image_id(const char* id, std::uint32_t capacity) {
    if (id == nullptr || capacity < kAcceptedIdPrefix.size()) return false;
    return std::memcmp(id, kAcceptedIdPrefix.data(), kAcceptedIdPrefix.size()) == 0;
}

}  // namespace krm
