// The battery: every check in the order it runs. A new check is one line here and its
// definition in the file of its group.
#include "validate_checks.h"

namespace qv::validate {

const std::vector<check_def> &all_checks()
{
	static const std::vector<check_def> table = {
		library_exports_check,
		library_scan_time_check,
		init_arguments_check,
		init_faults_check,
	};
	return table;
}

} // namespace qv::validate
