# Helpers for module authors, installed with the quorvel-0.3 CMake package (its config includes
# this file after setting QUORVEL_MODULE_INSTALL_DIR and QUORVEL_VALIDATE).
#
#   quorvel_add_module(NAME SOURCES src... [NO_INSTALL])
#     A loadable module: the MODULE library NAME, built as libNAME.so (the host loads
#     libquorvel-module-X.so for the name X), linked to quorvel::quorvel-0.3, with hidden
#     visibility, -z defs (a missing symbol fails the link, not the load) and a version script that
#     exports quorvel__module_init alone; installed into QUORVEL_MODULE_INSTALL_DIR unless
#     NO_INSTALL is given.
#
#   quorvel_add_validate_test(TARGET [NAME name] [ARGS arg...])
#     A CTest test, validate.NAME (NAME defaults to TARGET), that runs the install's
#     quorvel-validate on the module built by TARGET with the module arguments ARGS, and writes
#     the JUnit report validate-NAME.xml in the current binary folder. Needs enable_testing() (or
#     include(CTest)) before.
include_guard(GLOBAL)

set(_quorvel_module_map "${CMAKE_CURRENT_LIST_DIR}/quorvel-module.map")

function(quorvel_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_INSTALL" "" "SOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "quorvel_add_module(${name}): no SOURCES")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quorvel_add_module(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${name} MODULE ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${_quorvel_module_map}")
  target_link_libraries(${name} PRIVATE quorvel::quorvel-0.3)
  target_link_options(${name} PRIVATE "LINKER:--version-script=${_quorvel_module_map}")
  # clang links a sanitizer's runtime into executables only: a module built with one leaves its
  # references to the runtime for the program that loads it to resolve.
  if(NOT (CMAKE_C_COMPILER_ID MATCHES "Clang" AND "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize="))
    target_link_options(${name} PRIVATE "LINKER:-z,defs")
  endif()
  if(NOT arg_NO_INSTALL)
    install(TARGETS ${name} LIBRARY DESTINATION "${QUORVEL_MODULE_INSTALL_DIR}")
  endif()
endfunction()

function(quorvel_add_validate_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME" "ARGS")
  if(NOT TARGET ${target})
    message(FATAL_ERROR "quorvel_add_validate_test: no target ${target}")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quorvel_add_validate_test(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_NAME)
    set(arg_NAME ${target})
  endif()
  add_test(NAME validate.${arg_NAME}
           COMMAND "${QUORVEL_VALIDATE}" --junit "${CMAKE_CURRENT_BINARY_DIR}/validate-${arg_NAME}.xml"
                   "$<TARGET_FILE:${target}>" ${arg_ARGS})
endfunction()
