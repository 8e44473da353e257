# Warnings for the project's own targets; fatal when ORU_WERROR is on (CI turns it on).
# Event and method tables are designated initializers that leave unhandled slots empty on purpose.
function(oru_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2 -Wno-missing-field-initializers)
  # Newer clang (clang-22 of the sanitizer builds) reports libstdc++ 12's own use of what it
  # deprecates, e.g. get_temporary_buffer inside std::stable_sort, against the caller; the gcc
  # builds still report the project's own uses.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 20)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-deprecated-declarations>)
  endif()
  if(ORU_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
