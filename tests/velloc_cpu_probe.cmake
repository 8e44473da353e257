# Fails when the module links in the run-time library's processor-feature table, whose
# constructor runs CPUID at every load (the tokenizer reads the features itself, at first use).
#   cmake -DNM=<nm> -DMODULE=<libquorvel-module-velloc.so> -P velloc_cpu_probe.cmake
if(NOT NM OR NOT MODULE)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DMODULE=<shared object> -P velloc_cpu_probe.cmake")
endif()
execute_process(COMMAND ${NM} ${MODULE} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR out STREQUAL "")
  message(FATAL_ERROR "${NM} lists no symbols of ${MODULE} (stripped?): ${err}")
endif()
if(out MATCHES "__cpu_indicator_init|__cpu_model|__cpu_features2")
  message(FATAL_ERROR "${MODULE} links the run-time library's CPU feature table and its constructor")
endif()
message(STATUS "${MODULE}: no load-time CPU feature probe")
