#!/usr/bin/env bash
# The library keeps no state at namespace scope but its one process-wide
# session (and the guard of its first-use construction): every other
# writable data or bss symbol of its own would be module-wide state.
#   check_module_state.sh LIBRARY
set -euo pipefail
lib=$1
# Writable data and bss, as nm lists them. Relocated read-only data
# (.data.rel.ro: vtables, type information, constant tables of string views
# such as the steps' names) is also "d" to nm but cannot change once the
# library is loaded, so it is left out by its section; the rest are the
# toolchain's own (a coverage build's counters among them; DW.ref.* are the
# exception tables' pointers to the personality routine and to the types a
# catch names, which a file with several such catches gets).
symbols=$(nm -C -f sysv "$lib" |
  awk -F'|' '$3 ~ /[bBdD]/ && $7 !~ /\.data\.rel\.ro/ { sub(/ +$/, "", $1); print $1 }' |
  grep -v -E '^(vtable for |typeinfo for |typeinfo name for |VTT for )' |
  grep -v -E '^(_DYNAMIC|_GLOBAL_OFFSET_TABLE_|__TMC_END__|__TMC_LIST__|__dso_handle|completed\.[0-9]+|__frame_dummy_init_array_entry|__do_global_dtors_aux_fini_array_entry|DW\.ref\..+)$' |
  grep -v -E '^(__asan|__ubsan|__tsan|__sanitizer|__lsan|___asan|\.L|__odr_asan|__gcov|__llvm_gcov|__llvm_prf)' |
  grep -v -E '^(__unnamed_[0-9]+|switch\.table\..*)$' | sort)
# A coverage build links libgcov into the library, with statics of its own.
# (grep reads to the end: with -q, nm would meet a closed pipe and pipefail
# would call the match a failure.)
if nm "$lib" | grep ' __gcov_' >/dev/null; then
  symbols=$(grep -v -E '^(fn_buffer|list_sizes\.[0-9]+|list_size_length\.[0-9]+)$' <<<"$symbols" || true)
fi
expected="(anonymous namespace)::process_session()::session
guard variable for (anonymous namespace)::process_session()::session"
if [[ "$symbols" != "$expected" ]]; then
  echo "data and bss symbols of the library other than its process-wide session:"
  diff <(echo "$expected") <(echo "$symbols") || true
  exit 1
fi
echo "no module state but the process-wide session"
