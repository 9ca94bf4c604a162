# Packages made by CPack from the install rules' components:
#   cli      krm4420-update, its manual pages and bash completion
#   devsim   krm4420-devsim (Linux only)
#   runtime  the shared library (on Windows the DLL)
#   dev      header, import library / link-time name, .def, CMake package, .pc
#   utility  the dialog, with its desktop entry, icons and metainfo on Linux
#   capi     libkrm4420, the C API for test programs
#   capidev its header, link-time name, pkg-config and CMake package
#   python   the krm4420 Python package over libkrm4420
# On Linux one .deb per component (the deb preset:
#   cmake --workflow --preset deb  ->  build-deb/packages/*.deb);
# on Windows one NSIS installer with the components to tick (the mingw preset:
#   cmake --build --preset mingw-installer  ->  build-win/packages/*.exe).
# Included at the end of the top-level CMakeLists.txt.

set(CPACK_PACKAGE_NAME krm4420-mcu-update)
set(CPACK_PACKAGE_VENDOR "KRM4420 maintainers")
set(CPACK_PACKAGE_CONTACT "KRM4420 maintainers <maintainers@users.noreply.c-seed-68c50830.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_INSTALL_DIRECTORY "KRM4420 MCU Update")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "KRM4420 MCU Update")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
# Nothing the build itself installs as a by-product (GoogleTest and the like).
set(CPACK_COMPONENTS_ALL runtime dev cli utility capi capidev python)
if(NOT WIN32)
  list(APPEND CPACK_COMPONENTS_ALL devsim)
endif()

if(WIN32)
  set(CPACK_GENERATOR NSIS)
else()
  set(CPACK_GENERATOR DEB)
endif()

# --- Debian ------------------------------------------------------------------
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE krm4420-mcu-update)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the update library in the build tree; the dependency
# on its package comes from the components' DEPENDS below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/library)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkrm4420-mcu-update${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file (only the library's package has a shared library), so that
# programs built against the library depend on this package from this
# version on.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The linker cache is brought up to date by libc's ldconfig trigger. (CPack
# writes an ldconfig call into postinst and postrm all the same, which
# lintian notes as maintscript-calls-ldconfig; it is redundant, not wrong.)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION [[
firmware update library for KRM4420 boards
The KRM4420 MCU update library drives the serial loader of a KRM4420
microcontroller board: it unlocks the loader, erases the flash, programs a
firmware image block by block and reads it back, with progress reported
through a callback.
.
This package holds the shared library.]])

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkrm4420-mcu-update-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION [[
firmware update library for KRM4420 boards (development files)
The KRM4420 MCU update library drives the serial loader of a KRM4420
microcontroller board from programs of one's own, such as test benches and
production tools.
.
This package holds the header, the link-time library name, a pkg-config
file (krm4420-mcu-update) and a CMake package (KRM4420_MCU_Update, target
KRM4420::MCU_Update).]])

set(CPACK_DEBIAN_CAPI_PACKAGE_NAME libkrm4420-1)
set(CPACK_DEBIAN_CAPI_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_CAPI_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_CAPI_DESCRIPTION [[
KRM4420 board loader library for test programs
libkrm4420 updates, verifies, reads and queries KRM4420 boards through their
serial loader, with one handle per board, several boards on several threads,
errors as objects that name the failed step and its cause, progress
callbacks or polling, cancellation, and the list of serial ports.
.
This package holds the shared library.]])

set(CPACK_DEBIAN_CAPIDEV_PACKAGE_NAME libkrm4420-dev)
set(CPACK_DEBIAN_CAPIDEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_CAPIDEV_DESCRIPTION [[
KRM4420 board loader library for test programs (development files)
libkrm4420 updates, verifies, reads and queries KRM4420 boards from test
programs in C or any language that calls C.
.
This package holds the header krm4420.h, the link-time library name, a
pkg-config file (krm4420) and a CMake package (krm4420, target
krm4420::krm4420).]])

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-krm4420)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.11)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/python3-krm4420/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/python3-krm4420/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION [[
Python interface to KRM4420 boards' serial loader
The krm4420 module updates, verifies, reads and queries KRM4420 boards from
Python test programs (pytest fixtures, factory test executives), several
boards from several threads at once, through libkrm4420 with ctypes.]])

set(CPACK_DEBIAN_CLI_PACKAGE_NAME krm4420-update)
set(CPACK_DEBIAN_CLI_DESCRIPTION [[
command-line firmware updater for KRM4420 boards
krm4420-update programs a firmware image into one or several KRM4420
boards over their serial lines and verifies it, reads a board's flash back,
compares a board with an image, shows what a board holds, converts Intel HEX
and S-record files to raw images and lists the serial ports. It reports in
plain text or JSON Lines for production lines.
.
The package includes manual pages and bash completion.]])

set(CPACK_DEBIAN_UTILITY_PACKAGE_NAME krm4420-mcu-update-utility)
set(CPACK_DEBIAN_UTILITY_DESCRIPTION [[
dialog for updating the firmware of a KRM4420 board
A one-window Qt utility that connects to a KRM4420 board's serial loader,
lets the operator pick a firmware image and check its ID, and programs it
with progress bars for erasing, writing and checking. It appears in the
desktop's menu as KRM4420 MCU Update Utility.]])

set(CPACK_DEBIAN_DEVSIM_PACKAGE_NAME krm4420-devsim)
set(CPACK_DEBIAN_DEVSIM_DESCRIPTION [[
simulated KRM4420 serial loader on a pseudo-terminal
krm4420-devsim answers on a pseudo-terminal as the serial loader of a
KRM4420 board does, keeps the flash in memory and can save it to a file.
With it the updater, the dialog and programs using the update library can
be tried and tested without a board.]])

# Every package carries /usr/share/doc/<package>/copyright and
# changelog.Debian.gz; the changelog's entry is this release's. Only a
# component's own installation (what CPack does) installs them, not a plain
# cmake --install.
if(NOT WIN32)
  set(KRM_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
  # The release date as a changelog wants it: "Thu, 17 Dec 2026 12:00:00 +0000"
  # (Sakamoto's day of the week).
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _date "${KRM_RELEASE_DATE}")
  if(NOT _date)
    message(FATAL_ERROR "KRM_RELEASE_DATE must be YYYY-MM-DD, not '${KRM_RELEASE_DATE}'")
  endif()
  math(EXPR _y "${CMAKE_MATCH_1}")
  math(EXPR _m "${CMAKE_MATCH_2}")
  math(EXPR _d "${CMAKE_MATCH_3}")
  set(_month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR _mi "${_m} - 1")
  list(GET _month_offsets ${_mi} _t)
  if(_m LESS 3)
    math(EXPR _y "${_y} - 1")
  endif()
  math(EXPR _wd "(${_y} + ${_y} / 4 - ${_y} / 100 + ${_y} / 400 + ${_t} + ${_d}) % 7")
  set(_weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET _weekdays ${_wd} _wd_name)
  list(GET _months ${_mi} _m_name)
  set(KRM_RELEASE_DATE_RFC2822 "${_wd_name}, ${CMAKE_MATCH_3} ${_m_name} ${CMAKE_MATCH_1} 12:00:00 +0000")

  set(_deb_doc ${CMAKE_BINARY_DIR}/debian-doc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_deb_doc}/changelog.Debian @ONLY)
  find_program(KRM_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${_deb_doc}/changelog.Debian.gz
    COMMAND ${KRM_GZIP} -9 -n -f -k ${_deb_doc}/changelog.Debian
    DEPENDS ${_deb_doc}/changelog.Debian
    COMMENT "Debian changelog"
    VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${_deb_doc}/changelog.Debian.gz)
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} _upper)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_deb_doc}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${_upper}_PACKAGE_NAME} COMPONENT ${component}
      EXCLUDE_FROM_ALL)
  endforeach()
endif()

# --- Windows -----------------------------------------------------------------
# The installer's title and the Start-menu folder; "Apps & features" shows
# the version beside it.
set(CPACK_NSIS_PACKAGE_NAME "KRM4420 MCU Update")
set(CPACK_NSIS_DISPLAY_NAME "KRM4420 MCU Update ${PROJECT_VERSION}")
# A 64-bit installer for the 64-bit programs: it writes to the 64-bit
# Program Files and registry view.
# (CPack splits makensis's arguments at blanks: the backslash keeps the
# directive in one.)
set(CPACK_NSIS_EXECUTABLE_PRE_ARGUMENTS [[-XTarget\ amd64-unicode]])
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_CONTACT "${CPACK_PACKAGE_CONTACT}")
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
# The Start-menu entry: bin\KRM4420_MCU_Update_Utility.exe.
set(CPACK_PACKAGE_EXECUTABLES KRM4420_MCU_Update_Utility "KRM4420 MCU Update Utility")
set(CPACK_NSIS_INSTALLED_ICON_NAME bin\\KRM4420_MCU_Update_Utility.exe)
if(WIN32)
  set(CPACK_PACKAGE_FILE_NAME KRM4420_MCU_Update-${PROJECT_VERSION}-win64-setup)
endif()

include(CPack)

cpack_add_component(runtime DISPLAY_NAME "Update library"
  DESCRIPTION "KRM4420_MCU_Update.dll, which the utility and programs of one's own load" REQUIRED)
cpack_add_component(dev DISPLAY_NAME "Development files"
  DESCRIPTION "The header, the import library, the module-definition file and the CMake package for linking programs of one's own"
  DEPENDS runtime)
cpack_add_component(cli DISPLAY_NAME "Command-line updater"
  DESCRIPTION "krm4420-update, for scripts and production lines")
cpack_add_component(utility DISPLAY_NAME "Update utility"
  DESCRIPTION "The dialog, with a Start-menu entry" DEPENDS runtime)
cpack_add_component(capi DISPLAY_NAME "C API for test programs"
  DESCRIPTION "krm4420.dll: boards, images, errors as objects, progress callbacks")
cpack_add_component(capidev DISPLAY_NAME "C API development files"
  DESCRIPTION "krm4420.h, the import library and the CMake package" DEPENDS capi)
cpack_add_component(python DISPLAY_NAME "Python package"
  DESCRIPTION "The krm4420 Python package over krm4420.dll" DEPENDS capi)
if(NOT WIN32)
  cpack_add_component(devsim DISPLAY_NAME "Simulated device"
    DESCRIPTION "krm4420-devsim, a simulated board on a pseudo-terminal")
endif()
