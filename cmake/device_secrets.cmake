# The device secrets: the unlock key (6 bytes) and the finish pattern (16
# bytes) that the board's loader expects, as hex digits. A build for a real
# board sets both on the command line:
#   cmake ... -DKRM4420_UNLOCK_KEY=<12 hex digits> -DKRM4420_FINISH_PATTERN=<32 hex digits>
# The defaults are the simulated device's; the library, the simulated device
# and the fuzz targets are all built with the values set here. Included by
# the top-level project and by the stand-alone fuzz build. The error messages
# name the setting, never its value.
include_guard(GLOBAL)

# The simulated device's key is public: the library tells when it is the key
# in use, so that a program can warn before sending it to a real board.
set(KRM4420_SIMULATED_UNLOCK_KEY "4B5234343230")
set(KRM4420_UNLOCK_KEY "${KRM4420_SIMULATED_UNLOCK_KEY}" CACHE STRING "Unlock key, 12 hex digits")
set(KRM4420_FINISH_PATTERN "4B524D3434323046494E495348454421" CACHE STRING "Finish pattern, 32 hex digits")

function(krm_require_hex_digits name count)
  string(LENGTH "${${name}}" length)
  if(NOT length EQUAL count OR NOT "${${name}}" MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "${name} must be exactly ${count} hex digits")
  endif()
endfunction()
krm_require_hex_digits(KRM4420_UNLOCK_KEY 12)
krm_require_hex_digits(KRM4420_FINISH_PATTERN 32)
