# Sanitizer builds: every target of the project is instrumented with the one chosen.
#   ORU_SANITIZE           AddressSanitizer + UndefinedBehaviorSanitizer
#   ORU_SANITIZE_THREAD    ThreadSanitizer
#   ORU_SANITIZE_REALTIME  RealtimeSanitizer (clang 20 or later)
#
# ORU_SANITIZER_RUNTIME_IN_EXECUTABLE tells whether a shared object may leave references to the
# runtime undefined: clang links a sanitizer's runtime into executables only, and a module's
# references to it are resolved when the program loads it; gcc links its shared runtime (libasan,
# libtsan, libubsan) into every shared object as well. Flags given by hand in CMAKE_CXX_FLAGS
# count too.
set(oru_sanitizers)
if(ORU_SANITIZE)
  list(APPEND oru_sanitizers address,undefined)
endif()
if(ORU_SANITIZE_THREAD)
  list(APPEND oru_sanitizers thread)
endif()
if(ORU_SANITIZE_REALTIME)
  list(APPEND oru_sanitizers realtime)
endif()
list(LENGTH oru_sanitizers oru_sanitizer_count)
if(oru_sanitizer_count GREATER 1)
  message(FATAL_ERROR "ORU_SANITIZE, ORU_SANITIZE_THREAD and ORU_SANITIZE_REALTIME exclude each other")
endif()

if(ORU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ORU_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(ORU_SANITIZE_REALTIME)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 20)
    message(FATAL_ERROR "ORU_SANITIZE_REALTIME needs clang 20 or later (e.g. clang++-22), not "
                        "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  endif()
  add_compile_options(-fsanitize=realtime)
  add_link_options(-fsanitize=realtime)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang"
   AND (oru_sanitizer_count GREATER 0 OR CMAKE_CXX_FLAGS MATCHES "-fsanitize="))
  set(ORU_SANITIZER_RUNTIME_IN_EXECUTABLE ON)
else()
  set(ORU_SANITIZER_RUNTIME_IN_EXECUTABLE OFF)
endif()
