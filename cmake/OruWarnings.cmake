# Warnings for the project's own targets; fatal when ORU_WERROR is on (CI turns it on).
function(oru_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2)
  if(ORU_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
