// The checks of quorvel-validate, one definition each in the file of its group; the table in
// validate_checks.cpp lists them in the order the battery runs them.
#pragma once

#include "validate_check.h"

namespace qv::validate {

// validate_checks_library.cpp
extern const check_def library_exports_check;
extern const check_def library_scan_time_check;

// validate_checks_init.cpp
extern const check_def init_arguments_check;
extern const check_def init_faults_check;

// validate_checks_lifecycle.cpp
extern const check_def lifecycle_loop_check;
extern const check_def lifecycle_instances_check;
extern const check_def unload_events_check;

// validate_checks_process.cpp
extern const check_def process_realtime_check;
extern const check_def process_output_check;
extern const check_def process_quanta_check;

} // namespace qv::validate
