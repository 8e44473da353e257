# CTest check of an install: installs BUILD_DIR into PREFIX (a scratch folder, emptied first),
# then the installed quorvel-run must load the installed velloc module by name, not the build's,
# and search nowhere else; then the install is moved, and from the moved copy the runner and the
# validator must still start and find their modules, with no environment set.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DBINDIR=bin -DLIBDIR=lib -P OruInstallCheck.cmake
foreach(var BUILD_DIR PREFIX BINDIR LIBDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}): ${err}")
endif()
file(REAL_PATH ${PREFIX} prefix)
set(runner ${prefix}/${BINDIR}/quorvel-run)
set(module_dir ${prefix}/${LIBDIR}/quorvel-0.3)

execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=QUORVEL_MODULE_DIR ${runner} --cycles 3 velloc
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed runner exited with ${rc}:\n${out}${err}")
endif()
string(FIND "${out}" "module:      velloc (${module_dir}/libquorvel-module-velloc.so)" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the installed runner did not load ${module_dir}/libquorvel-module-velloc.so:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=QUORVEL_MODULE_DIR ${runner} nope
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${err}" "no libquorvel-module-nope.so in ${module_dir}\n" at)
if(NOT rc EQUAL 3 OR at EQUAL -1)
  message(FATAL_ERROR "a missing module must exit 3 after searching ${module_dir} alone; got ${rc}:\n${err}")
endif()
message(STATUS "the installed runner loads ${module_dir}/libquorvel-module-velloc.so")

set(moved ${prefix}-moved)
file(REMOVE_RECURSE ${moved})
file(RENAME ${prefix} ${moved})
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=QUORVEL_MODULE_DIR --unset=LD_LIBRARY_PATH
                        ${moved}/${BINDIR}/quorvel-run --cycles 3 velloc
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${out}" "module:      velloc (${moved}/${LIBDIR}/quorvel-0.3/libquorvel-module-velloc.so)" at)
if(NOT rc EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "the moved runner exited with ${rc} or loaded another velloc:\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=QUORVEL_MODULE_DIR --unset=LD_LIBRARY_PATH
                        ${moved}/${BINDIR}/quorvel-validate --only library.exports --junit ${moved}/v.xml velloc
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${moved}/v.xml)
  message(FATAL_ERROR "the moved validator exited with ${rc}:\n${out}${err}")
endif()
file(REMOVE_RECURSE ${moved})
message(STATUS "the moved runner and validator start and load ${moved}/${LIBDIR}/quorvel-0.3/libquorvel-module-velloc.so")
