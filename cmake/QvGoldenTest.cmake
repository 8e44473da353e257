# Golden renders: quorvel-run renders a module in freewheel for a fixed number of cycles and
# checks the recording against a reference file kept in the source tree.
#
#   qv_add_golden_test(NAME MODULE <name or path> REFERENCE <file>
#                      [CYCLES <n>] [QUANTUM <frames>] [TOLERANCE <lsb>] [ARGS <module args>...])
#
# adds the test golden.NAME (label "golden"): the recording goes to golden/NAME.wav (or the
# reference's extension) in the build folder, its difference, when there is one, beside it as
# golden/NAME.diff.wav. The target update-golden-NAME writes the reference anew from a render
# (quorvel-run ... --update-reference); review the change before committing it. MODULE may be a
# generator expression such as $<TARGET_FILE:quorvel-module-x>. CYCLES defaults to 4 and QUANTUM
# to 64: 256 frames.
function(qv_add_golden_test name)
  cmake_parse_arguments(G "" "MODULE;REFERENCE;CYCLES;QUANTUM;TOLERANCE" "ARGS" ${ARGN})
  if(NOT G_MODULE OR NOT G_REFERENCE)
    message(FATAL_ERROR "qv_add_golden_test(${name}): MODULE and REFERENCE are needed")
  endif()
  if(NOT G_CYCLES)
    set(G_CYCLES 4)
  endif()
  if(NOT G_QUANTUM)
    set(G_QUANTUM 64)
  endif()
  if(NOT G_TOLERANCE)
    set(G_TOLERANCE 0)
  endif()
  get_filename_component(ext ${G_REFERENCE} LAST_EXT)
  set(out ${CMAKE_BINARY_DIR}/golden/${name}${ext})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/golden)
  set(render $<TARGET_FILE:quorvel-run> --freewheel --cycles ${G_CYCLES} --quantum ${G_QUANTUM} --record ${out}
             --compare ${G_REFERENCE})
  add_test(NAME golden.${name} COMMAND ${render} --tolerance ${G_TOLERANCE} ${G_MODULE} ${G_ARGS})
  set_tests_properties(golden.${name} PROPERTIES LABELS golden)
  add_custom_target(update-golden-${name}
                    COMMAND ${render} --update-reference ${G_MODULE} ${G_ARGS}
                    DEPENDS quorvel-run
                    COMMENT "Writing the golden reference ${G_REFERENCE}"
                    VERBATIM)
endfunction()
