#!/usr/bin/env bash
# The shared library exports exactly the functions listed in exports.txt,
# undecorated, and nothing else.
#   check_exports.sh LIBRARY EXPORTS_LIST
set -euo pipefail
lib=$1
expected=$(sort "$2")
# Sanitizer builds add their own interceptor symbols; only ours count there.
# Under UndefinedBehaviorSanitizer, clang's check of calls through function
# pointers (-fsanitize=function) adds the type information of function types.
toolchain_own='^(__asan|__ubsan|__tsan|__sanitizer|__lsan|_fini$|_init$)'
if nm -D "$lib" | grep ' __ubsan_handle_' >/dev/null; then
  toolchain_own='^(__asan|__ubsan|__tsan|__sanitizer|__lsan|_fini$|_init$|_ZTIF|_ZTSF)'
fi
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | grep -v -E "$toolchain_own" | sort)
if [[ "$actual" != "$expected" ]]; then
  echo "exported symbols differ:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(wc -l <<<"$expected") exports, nothing else"
