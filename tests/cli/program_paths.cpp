/*
 * Turns two compile-time macros into functions and stops the build when either macro is undefined.
 */
#include "program_paths.h"

#ifndef KRM_UPDATE_PROGRAM
#error "KRM_UPDATE_PROGRAM must name the program under test"
#endif
#ifndef KRM_CLI_README
#error "KRM_CLI_README must name the updater's README"
#endif

namespace krm::test {

const char* update_program() { return KRM_UPDATE_PROGRAM; }
const char* cli_readme() { return KRM_CLI_README; }

}  // namespace krm::test
