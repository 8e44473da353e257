// The checks of the module's library itself: what it exports and how long a scan takes.
#include "checks.h"

#include "host/host.h"

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::validate {
namespace {

// The names of the symbols a 64-bit ELF shared object defines in its dynamic symbol table
// (global or weak, any type but sections and files). False with *error for a file that is not
// such an object; every offset is checked against the file's size first.
bool defined_dynamic_symbols(const std::string &path, std::vector<std::string> *names, std::string *error)
{
	// A file that cannot be opened leaves data empty, so it is reported by the header length test
	// below.
	std::ifstream f(path, std::ios::binary);
	const std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	// Subtracts instead of adding off and len, since the sum of two 64-bit values from the file
	// could wrap. With 100 bytes, off 90 and len 20 fail because 20 > 10.
	const auto fits = [&](uint64_t off, uint64_t len) { return off <= data.size() && len <= data.size() - off; };
	Elf64_Ehdr eh;
	if (!fits(0, sizeof(eh))) {
		*error = "too short for an ELF header";
		return false;
	}
	// Headers and symbols are copied out with memcpy because an offset in the byte buffer need not
	// be aligned for the struct.
	memcpy(&eh, data.data(), sizeof(eh));
	if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
		*error = "not a 64-bit ELF file";
		return false;
	}
	// The exact entry size matters: the whole table is copied below as one array of Elf64_Shdr.
	if (eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) {
		*error = "its section headers lie outside the file";
		return false;
	}
	std::vector<Elf64_Shdr> sh(eh.e_shnum);
	memcpy(sh.data(), data.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
	for (const Elf64_Shdr &s : sh) {
		if (s.sh_type != SHT_DYNSYM)
			continue;
		// sh_link is the index of the string table that holds this table's names, so it must be in
		// range before sh is indexed with it.
		if (s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym) || !fits(s.sh_offset, s.sh_size)) {
			*error = "a malformed dynamic symbol table";
			return false;
		}
		const Elf64_Shdr &str = sh[s.sh_link];
		if (!fits(str.sh_offset, str.sh_size)) {
			*error = "a malformed dynamic string table";
			return false;
		}
		// The bound leaves out a partial entry at the end of the section.
		for (uint64_t off = s.sh_offset; off + sizeof(Elf64_Sym) <= s.sh_offset + s.sh_size; off += sizeof(Elf64_Sym)) {
			Elf64_Sym sym;
			memcpy(&sym, data.data() + off, sizeof(sym));
			const unsigned bind = ELF64_ST_BIND(sym.st_info), type = ELF64_ST_TYPE(sym.st_info);
			// SHN_UNDEF marks an import, not a definition. The st_name test also keeps the
			// subtraction below from wrapping.
			if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
			    type == STT_SECTION || type == STT_FILE || sym.st_name >= str.sh_size)
				continue;
			const char *name = data.data() + str.sh_offset + sym.st_name;
			// The length is capped at the end of the string table, so an unterminated name stays
			// inside it: with sh_size 50 and st_name 45, at most 5 bytes are read.
			names->emplace_back(name, strnlen(name, str.sh_size - sym.st_name));
		}
	}
	return true;
}

// Loads the library to prove that its symbols resolve and the entry can be found, then parses the
// file on disk, since dlsym can look up a name but not list them.
check_result library_exports(const check_env &env)
{
	check_result r;
	std::string error;
	const auto path = host::find_module_file(env.module, &error);
	if (!path)
		return {verdict::fail, error, {}, {}};
	// Clears any earlier error, so that the text read after a failed dlopen belongs to that call.
	dlerror();
	// RTLD_NOW: a symbol that nothing defines fails here, not at its first call
	void *dl = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
	if (dl == nullptr) {
		const char *e = dlerror();
		return {verdict::fail, std::string("dlopen with RTLD_NOW fails: ") + (e != nullptr ? e : "unknown error"), {}, {}};
	}
	const bool entry = dlsym(dl, QUORVEL_MODULE_INIT_SYMBOL) != nullptr;
	dlclose(dl);
	if (!entry)
		return {verdict::fail, "no " QUORVEL_MODULE_INIT_SYMBOL " among the exported symbols", {}, {}};
	std::vector<std::string> names;
	if (!defined_dynamic_symbols(*path, &names, &error))
		return {verdict::fail, *path + ": " + error, {}, {}};
	std::vector<std::string> extra;
	for (const std::string &n : names)
		if (n != QUORVEL_MODULE_INIT_SYMBOL && n != "_init" && n != "_fini")
			extra.push_back(n);
	// std::unique removes only adjacent duplicates, so the sort has to come first; it also gives
	// the list a fixed order.
	std::sort(extra.begin(), extra.end());
	extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
	// The filter dropped the entry, so 1 adds it back: three extra names give "4".
	r.figures.emplace_back("exported", std::to_string(extra.size() + 1));
	if (!extra.empty()) {
		r.v = verdict::warn;
		std::string list;
		for (const std::string &n : extra)
			list += (list.empty() ? "" : ", ") + n;
		r.reason = std::to_string(extra.size()) + " symbols exported besides the entry: " + list;
	}
	return r;
}

check_result library_scan_time(const check_env &env)
{
	// The texts below and in the check's definition spell out 20 and 100, so change them together
	// with these constants.
	constexpr int rounds = 20;
	constexpr double limit_ms = 100;
	std::vector<double> ms;
	for (int i = 0; i < rounds; i++) {
		const auto t0 = std::chrono::steady_clock::now();
		{
			// The inner block destroys the context before the clock is read again, so its teardown
			// counts too, and each round starts with a new one.
			host::context ctx;
			host::load_result lr = ctx.load_module(env.module, env.has_args ? env.args.c_str() : nullptr);
			if (lr.status != host::load_status::ok) {
				return {verdict::fail,
					"round " + std::to_string(i + 1) + ": " + host::load_status_name(lr.status) + ": " + lr.error,
					{},
					env.has_args ? env.args : std::string()};
			}
			ctx.unload(lr.module, "scan");
			// This wait is timed as well, so a module slow to reach destroyed raises the figures.
			ctx.run_until([&] { return lr.module->state() == host::module_state::destroyed; },
				      std::chrono::seconds(5));
		}
		ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
	}
	std::sort(ms.begin(), ms.end());
	// Averages the two middle values, ms[9] and ms[10], which is right only while rounds is even.
	// One slow round barely moves it but does show in max_ms.
	const double median = (ms[rounds / 2 - 1] + ms[rounds / 2]) / 2;
	check_result r;
	char buf[64];
	snprintf(buf, sizeof(buf), "%.2f", median);
	r.figures.emplace_back("median_ms", buf);
	snprintf(buf, sizeof(buf), "%.2f", ms.back());
	r.figures.emplace_back("max_ms", buf);
	// Compares the unrounded median: exactly 100 passes, while 100.004 fails though it prints as
	// 100.00.
	if (median > limit_ms) {
		r.v = verdict::fail;
		// figures[0] is the median because it was added first.
		r.reason = std::string("a load, init, destroy and unload takes ") + r.figures[0].second +
			   " ms (median of 20), more than 100 ms";
	}
	return r;
}

} // namespace

const check_def library_exports_check = {"library.exports",
					 "loads with RTLD_NOW | RTLD_LOCAL, exports the entry (other exports warn)",
					 library_exports};
const check_def library_scan_time_check = {"library.scan-time",
					   "load + init + destroy + unload, median of 20, under 100 ms",
					   library_scan_time};

} // namespace qv::validate
