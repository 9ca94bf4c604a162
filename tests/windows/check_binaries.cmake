# Checks the Windows binaries from the outside, with the cross toolchain's
# objdump:
#   - the DLL exports exactly the fourteen update functions, undecorated;
#   - every binary imports nothing but Windows system DLLs and, for the
#     programs, the update DLL itself or one of OWN_DLLS (libkrm4420's
#     krm4420.dll, for the programs that link it); the MinGW runtime is
#     linked in;
#   - the programs in LINKED_PROGRAMS import the update DLL (load-time link).
#
# cmake -DOBJDUMP=... -DDLL=... -DEXPORTS_LIST=library/exports.txt -DPROGRAMS="a.exe;b.exe"
#       [-DLINKED_PROGRAMS=b.exe] [-DOWN_DLLS=krm4420.dll] -P check_binaries.cmake

cmake_minimum_required(VERSION 3.25)

# The same list the Linux check and the programs take the exports from.
file(STRINGS ${EXPORTS_LIST} expected_exports)
list(SORT expected_exports)

# DLLs that every Windows installation has.
set(system_dlls KERNEL32.dll USER32.dll GDI32.dll COMCTL32.dll COMDLG32.dll SHELL32.dll ADVAPI32.dll VERSION.dll
                WINMM.dll SETUPAPI.dll msvcrt.dll api-ms-win-crt-*)

function(dump_headers binary out)
  execute_process(COMMAND ${OBJDUMP} -p ${binary} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${binary} failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(imported_dlls text out)
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "DLL Name: " "" name "${line}")
    string(STRIP "${name}" name)
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(is_system_dll name out)
  foreach(pattern IN LISTS system_dlls)
    string(REPLACE "*" ".*" regex "^${pattern}$")
    string(TOUPPER "${regex}" regex)
    string(TOUPPER "${name}" upper)
    if(upper MATCHES "${regex}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

set(failures "")

# Export table: the names listed under "[Ordinal/Name Pointer] Table".
dump_headers(${DLL} dll_text)
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dll_text}")
if(table STREQUAL "")
  list(APPEND failures "${DLL}: no export name table")
endif()
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exports "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND exports ${name})
endforeach()
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  list(APPEND failures "${DLL} exports [${exports}], expected exactly [${expected_exports}]")
endif()
get_filename_component(dll_name ${DLL} NAME)

foreach(binary ${DLL} ${PROGRAMS})
  dump_headers(${binary} text)
  imported_dlls("${text}" dlls)
  foreach(dll IN LISTS dlls)
    is_system_dll(${dll} ok)
    if(NOT ok AND NOT ((dll STREQUAL dll_name OR dll IN_LIST OWN_DLLS) AND NOT binary STREQUAL DLL))
      list(APPEND failures "${binary} imports ${dll}, which is neither a system DLL nor ${dll_name}")
    endif()
  endforeach()
endforeach()

foreach(binary ${LINKED_PROGRAMS})
  dump_headers(${binary} text)
  imported_dlls("${text}" dlls)
  if(NOT dll_name IN_LIST dlls)
    list(APPEND failures "${binary} does not import ${dll_name} at load time")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "binary check failed:\n  ${text}")
endif()
list(LENGTH exports n)
list(LENGTH PROGRAMS m)
list(LENGTH LINKED_PROGRAMS k)
message(STATUS "${dll_name}: ${n} exports as expected; ${m} programs and the DLL import only system DLLs; "
               "${k} programs link the DLL at load time")
