/*
 * Turns check results into what the validator passes on: the JSON a child writes and its parent
 * reads back, the text report, the battery's JSON object, the JUnit file and the command that
 * repeats a failed check. The same functions serve both sides of the child pipe, so the writing
 * and reading halves have to agree on keys and names. A child's output is read leniently, because
 * the child may have died or been disturbed by the module it ran. The reproduce text is taken from
 * each outcome as it stands, so it has to be filled in before a report is made.
 */
#include "report.h"

#include "error_text.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cstring>

namespace qv::validate {

// These names are also the format on the pipe: verdict_from_name() compares against them, so a
// name changed here changes reading and writing together, and the JSON report too.
const char *verdict_name(verdict v)
{
	switch (v) {
	case verdict::pass:
		return "pass";
	case verdict::warn:
		return "warn";
	case verdict::skip:
		return "skip";
	case verdict::fail:
		return "fail";
	}
	return "?";
}

namespace {

// A name that matches none of the four, "?" included, reads as fail, so a garbled verdict cannot
// count as a pass.
verdict verdict_from_name(const std::string &s)
{
	for (verdict v : {verdict::pass, verdict::warn, verdict::skip, verdict::fail})
		if (s == verdict_name(v))
			return v;
	return verdict::fail;
}

// The keys here must equal those in plot_from_json(). A key renamed on one side only raises no
// error: the member just comes back at its default.
nlohmann::ordered_json plot_to_json(const plot_data &p)
{
	// Indexed by the value of the plot kind, so the names must stand in the order of its
	// enumerators, and a new kind needs its name here and a case in plot_from_json().
	static constexpr const char *kinds[] = {"histogram", "lines", "bars", "grid"};
	nlohmann::ordered_json j;
	j["kind"] = kinds[static_cast<int>(p.type)];
	j["title"] = p.title;
	j["x_label"] = p.x_label;
	j["y_label"] = p.y_label;
	j["log_x"] = p.log_x;
	j["log_y"] = p.log_y;
	j["edges"] = p.edges;
	j["values"] = p.values;
	j["labels"] = p.labels;
	nlohmann::ordered_json series = nlohmann::ordered_json::array();
	for (const plot_series &s : p.series)
		series.push_back({{"name", s.name},
				  {"x", s.x},
				  {"y", s.y},
				  {"fit", s.fit},
				  {"fit_slope", s.fit_slope},
				  {"fit_intercept", s.fit_intercept}});
	j["series"] = series;
	nlohmann::ordered_json marks = nlohmann::ordered_json::array();
	for (const plot_mark &m : p.marks)
		marks.push_back({{"label", m.label}, {"at", m.at}, {"fault", m.fault}});
	j["marks"] = marks;
	j["x_min"] = p.x_min;
	j["x_max"] = p.x_max;
	j["rows"] = p.rows;
	j["cols"] = p.cols;
	j["row_label"] = p.row_label;
	j["col_label"] = p.col_label;
	nlohmann::ordered_json cells = nlohmann::ordered_json::array();
	for (const plot_cell &c : p.cells)
		cells.push_back({{"row", c.row}, {"col", c.col}, {"verdict", c.verdict}, {"title", c.title}});
	j["cells"] = cells;
	j["note"] = p.note;
	return j;
}

// What a child wrote, read back leniently: a member of the wrong type is left at its default.
template <typename T> void take(const nlohmann::ordered_json &j, const char *key, T *out)
{
	// contains() is false for a missing key and also when j is not an object, so stray array
	// elements can be passed in. It has to come first, since [] on a const object requires the key
	// to exist.
	if (!j.contains(key))
		return;
	try {
		*out = j[key].get<T>();
	} catch (const nlohmann::ordered_json::exception &) {
	}
}

// Input that is not an object gives a default plot, and an unknown or missing kind is read as
// lines.
plot_data plot_from_json(const nlohmann::ordered_json &j)
{
	plot_data p;
	if (!j.is_object())
		return p;
	std::string kind;
	take(j, "kind", &kind);
	p.type = kind == "histogram" ? plot_data::kind::histogram
	       : kind == "bars"	     ? plot_data::kind::bars
	       : kind == "grid"	     ? plot_data::kind::grid
				     : plot_data::kind::lines;
	take(j, "title", &p.title);
	take(j, "x_label", &p.x_label);
	take(j, "y_label", &p.y_label);
	take(j, "log_x", &p.log_x);
	take(j, "log_y", &p.log_y);
	take(j, "edges", &p.edges);
	take(j, "values", &p.values);
	take(j, "labels", &p.labels);
	if (j.contains("series") && j["series"].is_array())
		for (const auto &s : j["series"]) {
			// An element that is not an object still adds a series, one with its members at their
			// defaults.
			plot_series ps;
			take(s, "name", &ps.name);
			take(s, "x", &ps.x);
			take(s, "y", &ps.y);
			take(s, "fit", &ps.fit);
			take(s, "fit_slope", &ps.fit_slope);
			take(s, "fit_intercept", &ps.fit_intercept);
			p.series.push_back(std::move(ps));
		}
	if (j.contains("marks") && j["marks"].is_array())
		for (const auto &m : j["marks"]) {
			plot_mark pm;
			take(m, "label", &pm.label);
			take(m, "at", &pm.at);
			take(m, "fault", &pm.fault);
			p.marks.push_back(std::move(pm));
		}
	take(j, "x_min", &p.x_min);
	take(j, "x_max", &p.x_max);
	take(j, "rows", &p.rows);
	take(j, "cols", &p.cols);
	take(j, "row_label", &p.row_label);
	take(j, "col_label", &p.col_label);
	if (j.contains("cells") && j["cells"].is_array())
		for (const auto &c : j["cells"]) {
			plot_cell pc;
			take(c, "row", &pc.row);
			take(c, "col", &pc.col);
			take(c, "verdict", &pc.verdict);
			take(c, "title", &pc.title);
			p.cells.push_back(std::move(pc));
		}
	take(j, "note", &p.note);
	return p;
}

// Seconds with millisecond precision, as JUnit readers show them: "5.026", never 5.0259999999999998.
std::string seconds_text(long long ms)
{
	char buf[32];
	// Whole-number arithmetic keeps the digits exact, and %03lld keeps the leading zeros: 45 ms
	// gives 0 and 45, written "0.045".
	snprintf(buf, sizeof(buf), "%lld.%03lld", ms / 1000, ms % 1000);
	return buf;
}

std::string figures_text(const check_result &r)
{
	std::string t;
	for (const auto &[name, value] : r.figures)
		t += (t.empty() ? "" : ", ") + name + " " + value;
	return t;
}

} // namespace

// Quotes s as one shell word in the simplest form that holds it: bare when each character is
// plain, in single quotes for other printable ASCII, else as $'...' with hex escapes. An empty
// string becomes '' so that it still counts as an argument.
std::string shell_word(const std::string &s)
{
	const auto plain = [](unsigned char c) {
		return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		       strchr("_@%+=:,./-", c) != nullptr;
	};
	bool all_plain = !s.empty(), ascii = true;
	for (const unsigned char c : s) {
		// The test for 0 is needed because strchr() also finds the terminating zero of its string,
		// so plain() would accept a NUL byte.
		all_plain = all_plain && c != 0 && plain(c);
		ascii = ascii && c >= 0x20 && c < 0x7f;
	}
	if (all_plain)
		return s;
	std::string w;
	if (ascii) {
		w = "'";
		// Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
		// quote and opens it again: it's becomes 'it'\''s'.
		for (const char c : s)
			w += c == '\'' ? std::string("'\\''") : std::string(1, c);
		return w + "'";
	}
	w = "$'";
	for (const unsigned char c : s) {
		if (c == '\\' || c == '\'') {
			w += '\\';
			w += static_cast<char>(c);
		} else if (c >= 0x20 && c < 0x7f) {
			w += static_cast<char>(c);
		} else {
			char buf[8];
			// Two digits each time, so a following character is not taken into the escape: a
			// newline and then "a" give \x0aa. The unsigned char keeps bytes from 0x80 up from
			// being sign-extended to more digits.
			snprintf(buf, sizeof buf, "\\x%02x", c);
			w += buf;
		}
	}
	return w + "'";
}

// The seed is named each time, as it may have been picked at random; the other options appear only
// when they differ from their defaults. The 1000 and 30 below must follow the defaults of --rounds
// and --timeout, or the command would repeat a different run.
std::string reproduce_command(const battery &b, const check_def &c)
{
	std::string cmd = std::string("quorvel-validate --only ") + c.id + " --seed " + std::to_string(b.seed);
	if (b.rounds != 1000)
		cmd += " --rounds " + std::to_string(b.rounds);
	if (b.timeout_s != 30)
		cmd += " --timeout " + std::to_string(b.timeout_s);
	if (b.in_process)
		cmd += " --in-process";
	// Without "--", parse_options() would take a module name that starts with '-' for an option.
	if (!b.module.empty() && b.module[0] == '-')
		cmd += " --";
	cmd += " " + shell_word(b.module);
	// the arguments as one word: the validator joins its ARGS with blanks, which gives it back
	if (b.has_args)
		cmd += " " + shell_word(b.args);
	return cmd;
}

void print_outcome(FILE *out, const check_outcome &o)
{
	const check_result &r = o.result;
	fprintf(out, "%-22s %-4s %7lld ms\n", o.check->id, verdict_name(r.v), static_cast<long long>(o.duration.count()));
	// The reason and the input explain a verdict, so a pass leaves them out, while its figures are
	// still printed.
	if (r.v != verdict::pass && !r.reason.empty())
		fprintf(out, "    %s\n", tools::printable(r.reason).c_str());
	if (!r.figures.empty())
		fprintf(out, "    %s\n", tools::printable(figures_text(r)).c_str());
	if (r.v != verdict::pass && !r.input.empty())
		fprintf(out, "    input: %s\n", tools::printable(r.input).c_str());
	// Printed without printable(): shell_word() has already reduced the module and arguments to
	// printable ASCII.
	if (!o.reproduce.empty())
		fprintf(out, "    reproduce: %s\n", o.reproduce.c_str());
}

void print_summary(FILE *out, const battery &b)
{
	// Counted by the value of the verdict, so the summary line relies on the order pass, warn,
	// skip, fail, from 0 to 3.
	size_t n[4] = {0, 0, 0, 0};
	for (const check_outcome &o : b.outcomes)
		n[static_cast<int>(o.result.v)]++;
	fprintf(out, "%zu checks: %zu pass, %zu warn, %zu skip, %zu fail (seed %llu)\n", b.outcomes.size(), n[0], n[1],
		n[2], n[3], static_cast<unsigned long long>(b.seed));
}

nlohmann::ordered_json result_to_json(const check_result &r)
{
	nlohmann::ordered_json j;
	j["verdict"] = verdict_name(r.v);
	// An empty reason or input is written as null, which result_from_json() skips as not a string,
	// so it comes back empty.
	j["reason"] = r.reason.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.reason);
	nlohmann::ordered_json f = nlohmann::ordered_json::object();
	// A JSON object holds one value per key: a figure name used twice keeps its first place and
	// its last value.
	for (const auto &[name, value] : r.figures)
		f[name] = value;
	j["figures"] = f;
	j["input"] = r.input.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.input);
	if (!r.plots.empty()) {
		nlohmann::ordered_json plots = nlohmann::ordered_json::array();
		for (const plot_data &p : r.plots)
			plots.push_back(plot_to_json(p));
		j["plots"] = plots;
	}
	return j;
}

// Returns false, with *r untouched, when the text is empty, cut short or has no verdict string;
// finish_child() then reports that there was no result. Once the verdict is there, other members
// of the wrong type are skipped one by one.
bool result_from_json(const std::string &text, check_result *r)
{
	// The last argument turns exceptions off, so text that does not parse gives a discarded value
	// to test for.
	const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
	if (j.is_discarded() || !j.is_object() || !j.contains("verdict") || !j["verdict"].is_string())
		return false;
	*r = {};
	r->v = verdict_from_name(j["verdict"].get<std::string>());
	if (j.contains("reason") && j["reason"].is_string())
		r->reason = j["reason"].get<std::string>();
	if (j.contains("figures") && j["figures"].is_object())
		for (const auto &[k, v] : j["figures"].items())
			if (v.is_string())
				r->figures.emplace_back(k, v.get<std::string>());
	if (j.contains("input") && j["input"].is_string())
		r->input = j["input"].get<std::string>();
	if (j.contains("plots") && j["plots"].is_array())
		for (const auto &p : j["plots"])
			r->plots.push_back(plot_from_json(p));
	return true;
}

std::string json_text(const nlohmann::ordered_json &j, int indent)
{
	// Module output can hold bytes that are not UTF-8. The replace handler puts U+FFFD in their
	// place, where the default handler would throw. An indent of -1, as the child uses, gives one
	// line.
	return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json to_json(const battery &b)
{
	nlohmann::ordered_json j;
	j["module"] = b.module;
	// Null means that no arguments were given, while "" means that an empty text was.
	j["arguments"] = b.has_args ? nlohmann::ordered_json(b.args) : nlohmann::ordered_json();
	j["seed"] = b.seed;
	nlohmann::ordered_json checks = nlohmann::ordered_json::object();
	size_t failed = 0;
	for (const check_outcome &o : b.outcomes) {
		nlohmann::ordered_json c = result_to_json(o.result);
		c["duration_ms"] = o.duration.count();
		c["reproduce"] = o.reproduce.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(o.reproduce);
		checks[o.check->id] = c;
		failed += o.result.v == verdict::fail;
	}
	j["checks"] = checks;
	j["failed"] = failed;
	return j;
}

bool write_junit(const std::string &path, const battery &b, std::string *error)
{
	// tinyxml2 escapes markup in texts and attributes, but a byte that is not UTF-8 or a control
	// byte would still make the file unreadable: every text goes through printable() first.
	tinyxml2::XMLDocument doc;
	doc.InsertEndChild(doc.NewDeclaration());
	tinyxml2::XMLElement *suite = doc.NewElement("testsuite");
	doc.InsertEndChild(suite);
	size_t failures = 0, skipped = 0;
	long long total_ms = 0;
	for (const check_outcome &o : b.outcomes) {
		failures += o.result.v == verdict::fail;
		skipped += o.result.v == verdict::skip;
		// The sum of the checks' own times, which exceeds the time that passed when checks run
		// side by side: two of 3000 ms at once still give "6.000".
		total_ms += static_cast<long long>(o.duration.count());
	}
	const std::string name = "quorvel-validate " + tools::printable(b.module);
	suite->SetAttribute("name", name.c_str());
	suite->SetAttribute("tests", static_cast<int64_t>(b.outcomes.size()));
	suite->SetAttribute("failures", static_cast<int64_t>(failures));
	// A check whose process crashed or timed out has the verdict fail by now, so it is counted
	// among the failures.
	suite->SetAttribute("errors", 0);
	suite->SetAttribute("skipped", static_cast<int64_t>(skipped));
	suite->SetAttribute("time", seconds_text(total_ms).c_str());
	tinyxml2::XMLElement *props = suite->InsertNewChildElement("properties");
	const auto property = [&](const char *key, const std::string &value) {
		tinyxml2::XMLElement *p = props->InsertNewChildElement("property");
		p->SetAttribute("name", key);
		p->SetAttribute("value", tools::printable(value).c_str());
	};
	property("module", b.module);
	if (b.has_args)
		property("arguments", b.args);
	property("seed", std::to_string(b.seed));
	for (const check_outcome &o : b.outcomes) {
		const check_result &r = o.result;
		tinyxml2::XMLElement *tc = suite->InsertNewChildElement("testcase");
		tc->SetAttribute("classname", "quorvel-validate");
		tc->SetAttribute("name", o.check->id);
		tc->SetAttribute("time", seconds_text(static_cast<long long>(o.duration.count())).c_str());
		std::string detail = r.reason;
		if (!r.figures.empty())
			detail += (detail.empty() ? "" : "\n") + figures_text(r);
		if (!r.input.empty())
			detail += (detail.empty() ? "" : "\n") + std::string("input: ") + r.input;
		detail = tools::printable(detail);
		// Added after printable() has run, so that the command stays exactly as it must be typed.
		if (!o.reproduce.empty())
			detail += "\nreproduce: " + o.reproduce;
		if (r.v == verdict::fail) {
			tinyxml2::XMLElement *f = tc->InsertNewChildElement("failure");
			f->SetAttribute("message", tools::printable(r.reason).c_str());
			f->SetText(detail.c_str());
		} else if (r.v == verdict::skip) {
			// Only the reason goes into a skipped case; figures and input are not written there.
			tc->InsertNewChildElement("skipped")->SetAttribute("message", tools::printable(r.reason).c_str());
		} else if (!detail.empty()) {
			// Passes and warnings share this branch, so a warning counts as a passed test in JUnit
			// and shows only through its text.
			tc->InsertNewChildElement("system-out")->SetText(detail.c_str());
		}
	}
	if (doc.SaveFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
		*error = "cannot write " + path + ": " + (doc.ErrorStr() != nullptr ? doc.ErrorStr() : "unknown error");
		return false;
	}
	return true;
}

} // namespace qv::validate
