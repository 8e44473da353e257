// The battery: every check in the order it runs. A new check is one line here and its
// definition in the file of its group.
#include "checks.h"

namespace qv::validate {

const std::vector<check_def> &all_checks()
{
	static const std::vector<check_def> table = {
		library_exports_check,
		library_scan_time_check,
		init_arguments_check,
		init_faults_check,
		lifecycle_loop_check,
		lifecycle_instances_check,
		unload_events_check,
		lifecycle_containment_check,
		process_realtime_check,
		process_output_check,
		process_quanta_check,
	};
	return table;
}

} // namespace qv::validate
