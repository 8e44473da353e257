// The plot data the checks attach to their results for the HTML report, made from what they
// measured: each check calls one of these with its own figures, so that its code stays about the
// verdict.
#pragma once

#include "check.h"

#include "host/host.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::validate {

// process.realtime: the callback times of one core mode as a log-scale histogram with p50, p99,
// max and the budget marked, and, when a rule broke, the cycles where it first did (each kind of
// call the thread must not make, with its caller; a changed floating-point state or signal mask;
// overruns; each chunk and sample rule).
void add_realtime_plots(check_result &r, const host::driver_stats &s, const std::string &mode, double budget_ns);

// lifecycle.loop: what the process held after each round (one value a round, from the first),
// a series per core mode on one plot per measure, with its least-squares growth per round over
// every round (the points drawn are thinned to about 200).
class growth_plots {
public:
	void add(const std::string &mode, const std::vector<double> &heap, const std::vector<double> &maps,
		 const std::vector<double> &fds, const std::vector<double> &threads);
	void attach(check_result &r) const;

private:
	struct measure {
		std::string mode;
		std::vector<double> values[4];
	};
	std::vector<measure> modes_;
};

// init.arguments and init.faults: how many trials ended in each outcome (the named figures of
// the result, whole numbers), the failing trial and, under the plot, the input that failed.
void add_outcome_bars(check_result &r, const std::string &title,
		      const std::vector<std::pair<std::string, std::string>> &outcome_figures);

// process.quanta: one cell per (quantum, column) case; a case run more than once keeps its worst
// verdict and every run's figures on hover.
class case_grid {
public:
	case_grid(std::string title, std::vector<std::string> cols);
	// A row for this quantum, so that cases not run still show.
	void add_row(uint32_t quantum);
	void add(uint32_t quantum, size_t col, verdict v, const std::string &figures);
	plot_data plot() const;

private:
	std::string title_;
	std::vector<std::string> cols_;
	struct cell {
		verdict v = verdict::pass;
		bool run = false;
		std::string title;
	};
	std::map<uint32_t, std::vector<cell>> rows_;
};

} // namespace qv::validate
