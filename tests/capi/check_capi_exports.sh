#!/usr/bin/env bash
# libkrm4420 exports exactly the functions its header declares, each with a
# /// comment above it, and nothing else; its SONAME is libkrm4420.so.1.
#   check_capi_exports.sh LIBRARY HEADER
set -euo pipefail
lib=$1
header=$2
declared=$(grep -oE '^KRM_API [^(]*\bkrm_[a-z0-9_]+\(' "$header" | grep -oE 'krm_[a-z0-9_]+\($' | tr -d '(' | sort)
[[ -n $declared ]] || { echo "no KRM_API function found in $header"; exit 1; }
# A declaration may wrap; its comment is the line above the first line.
undocumented=$(awk '/^KRM_API / && prev !~ /^\/\/\// {print} {prev = $0}' "$header")
if [[ -n $undocumented ]]; then
  echo "functions without a /// comment:"
  echo "$undocumented"
  exit 1
fi
toolchain_own='^(__asan|__ubsan|__tsan|__sanitizer|__lsan|_fini$|_init$|_ZTIF|_ZTSF|KRM4420_1$)'
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWA]$/ {print $3}' | sed 's/@.*//' | grep -v -E "$toolchain_own" | sort -u)
if [[ "$actual" != "$declared" ]]; then
  echo "exported symbols differ from the header's functions (< header, > library):"
  diff <(echo "$declared") <(echo "$actual") || true
  exit 1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[[ $soname == libkrm4420.so.1 ]] || { echo "SONAME is '$soname', not libkrm4420.so.1"; exit 1; }
echo "$(wc -l <<<"$declared") functions, each documented and exported, nothing else; SONAME $soname"
