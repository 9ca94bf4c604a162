# Manual pages made from the programs' own --help by help2man at build time,
# so that a page cannot say anything the program's help does not.
#   krm_man_page(TARGET tgt PAGE name DESCRIPTION "one line" COMPONENT comp
#                [HELP_OPTION "sub --help"] [INCLUDE file.h2m])
# gives <build>/man/<name>.1 (for the tests) and installs <name>.1.gz into
# man1. HELP_OPTION makes a subcommand's page (git style: krm4420-update-info).
if(KRM_MAN_PAGES)
  find_program(KRM_HELP2MAN help2man REQUIRED)
  find_program(KRM_GZIP gzip REQUIRED)
endif()
set(KRM_MAN_DIR ${CMAKE_BINARY_DIR}/man CACHE INTERNAL "Where the generated manual pages lie")

function(krm_man_page)
  if(NOT KRM_MAN_PAGES)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;PAGE;DESCRIPTION;COMPONENT;HELP_OPTION;INCLUDE" "")
  set(page ${KRM_MAN_DIR}/${arg_PAGE}.1)
  set(help_option --help)
  if(arg_HELP_OPTION)
    set(help_option ${arg_HELP_OPTION})
  endif()
  set(include_args)
  set(include_deps)
  if(arg_INCLUDE)
    set(include_args --include=${arg_INCLUDE})
    set(include_deps ${arg_INCLUDE})
  endif()
  # The name and version on the page: the page's own and the project's (the
  # one --version prints). help2man dates the page SOURCE_DATE_EPOCH when set.
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KRM_MAN_DIR}
    COMMAND ${KRM_HELP2MAN} --no-info --no-discard-stderr --section=1
            --name=${arg_DESCRIPTION} --help-option=${help_option}
            "--version-string=${arg_PAGE} ${PROJECT_VERSION}" ${include_args}
            --output=${page} $<TARGET_FILE:${arg_TARGET}>
    COMMAND ${KRM_GZIP} -9 -n -f -k ${page}
    DEPENDS ${arg_TARGET} ${include_deps}
    COMMENT "Manual page ${arg_PAGE}(1)"
    VERBATIM)
  add_custom_target(man_${arg_PAGE} ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${arg_COMPONENT})
endfunction()

# A page written by hand (a program without --help): configured with the
# project's version and release date, compressed, installed.
#   krm_man_page_from_file(PAGE name SOURCE file.1.in COMPONENT comp)
function(krm_man_page_from_file)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PAGE;SOURCE;COMPONENT" "")
  set(page ${KRM_MAN_DIR}/${arg_PAGE}.1)
  configure_file(${arg_SOURCE} ${page} @ONLY)
  find_program(KRM_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${KRM_GZIP} -9 -n -f -k ${page}
    DEPENDS ${page}
    COMMENT "Manual page ${arg_PAGE}(1)"
    VERBATIM)
  add_custom_target(man_${arg_PAGE} ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${arg_COMPONENT})
endfunction()
