#!/usr/bin/env bash
# The shared library exports exactly the functions listed in exports.txt,
# undecorated, and nothing else.
#   check_exports.sh LIBRARY EXPORTS_LIST
set -euo pipefail
lib=$1
expected=$(sort "$2")
# Sanitizer builds add their own interceptor symbols; only ours count there.
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | grep -v -E '^(__asan|__ubsan|__tsan|__sanitizer|__lsan|_fini$|_init$)' | sort)
if [[ "$actual" != "$expected" ]]; then
  echo "exported symbols differ:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(wc -l <<<"$expected") exports, nothing else"
