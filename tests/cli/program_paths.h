// Where this build put the program under test, and where its README lies.
// Defined in program_paths.cpp alone, the one file compiled with the paths.
#pragma once

namespace krm::test {

const char* update_program();
const char* cli_readme();

}  // namespace krm::test
