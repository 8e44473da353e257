# Warnings for the project's own targets; fatal when ORU_WERROR is on (CI turns it on).
# Event and method tables are designated initializers that leave unhandled slots empty on purpose.
function(oru_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2 -Wno-missing-field-initializers)
  if(ORU_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
