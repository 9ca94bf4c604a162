// The judgement of a key file's owner and access list on its own, so that
// tests can hand it lists of their making: a file system may not keep every
// list it is given (Wine's keeps only what Unix mode bits can say).
#pragma once

#include <windows.h>

#include <string>

#include "secret_file.h"

namespace krm::platform::win32 {

// Why a file with this owner and access list may be changed by others than
// its owner and the administrators ("Users may change it; ..."), or "" when
// it may not. A null list allows everything.
std::string unsafe_because(PSID owner, PACL dacl);

}  // namespace krm::platform::win32
