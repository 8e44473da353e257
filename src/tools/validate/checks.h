// The checks of quorvel-validate, one definition each in the file of its group; the table in
// checks.cpp lists them in the order the battery runs them.
#pragma once

#include "check.h"

namespace qv::validate {

// checks/library.cpp
extern const check_def library_exports_check;
extern const check_def library_scan_time_check;

// checks/init.cpp
extern const check_def init_arguments_check;
extern const check_def init_faults_check;

// checks/lifecycle.cpp
extern const check_def lifecycle_loop_check;
extern const check_def lifecycle_instances_check;
extern const check_def unload_events_check;

// checks/containment.cpp
extern const check_def lifecycle_containment_check;

// checks/process.cpp
extern const check_def process_realtime_check;
extern const check_def process_output_check;
extern const check_def process_quanta_check;

} // namespace qv::validate
