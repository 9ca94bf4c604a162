#!/usr/bin/env bash
# The shared library exports exactly the fourteen functions, undecorated.
set -euo pipefail
lib=$1
expected="MCU_Update_Check_Start
MCU_Update_Connect
MCU_Update_Disconnect
MCU_Update_DoCheck
MCU_Update_DoUpdate
MCU_Update_EnterUpdateModeAndEraseFlash
MCU_Update_Finish
MCU_Update_Get_DLL_Version
MCU_Update_IsCheckFinish
MCU_Update_IsUpdateFinish
MCU_Update_LoadBinFile
MCU_Update_LoadBinFile_W
MCU_Update_Reboot
MCU_Update_Start"
# Sanitizer builds add their own interceptor symbols; only ours count there.
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | grep -v -E '^(__asan|__ubsan|__tsan|__sanitizer|__lsan|_fini$|_init$)' | sort)
if [[ "$actual" != "$expected" ]]; then
  echo "exported symbols differ:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "14 exports, nothing else"
