// The symbol lookup of elf_symbols.h, and describe_code_address() on top of dladdr.
#include "host/elf_symbols.h"
#include "host/host.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::host {
namespace {

struct mapped_file {
	const uint8_t *data = nullptr;
	size_t size = 0;
	// Each return of elf_function_at() after a successful map_file() unmaps through here. When
	// map_file() fails, data is still null and there is nothing to release.
	~mapped_file()
	{
		if (data != nullptr)
			munmap(const_cast<uint8_t *>(data), size);
	}
};

bool map_file(const char *path, mapped_file *m)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st;
	// The minimum size lets elf_function_at() copy the ELF header without a further check, and it
	// keeps out empty files, which mmap refuses.
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
		close(fd);
		return false;
	}
	void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
	// The mapping stays valid without the descriptor, so it is closed here for success and failure
	// alike.
	close(fd);
	if (p == MAP_FAILED)
		return false;
	m->data = static_cast<const uint8_t *>(p);
	m->size = static_cast<size_t>(st.st_size);
	return true;
}

// Whether [off, off + n) lies inside the file.
bool inside(const mapped_file &m, uint64_t off, uint64_t n)
{
	// Subtracting keeps the test from wrapping, as off + n could with huge values from the file.
	// With size 100, off 90 and n 20, 20 <= 10 fails.
	return off <= m.size && n <= m.size - off;
}

// The best function symbol of one table: the one holding vaddr, else the nearest below it
// (a symbol without a size).
bool search_table(const mapped_file &m, const Elf64_Shdr &tab, const Elf64_Shdr &strtab, uint64_t vaddr,
		  char *name, size_t cap, uint64_t *offset)
{
	if (tab.sh_entsize != sizeof(Elf64_Sym) || !inside(m, tab.sh_offset, tab.sh_size) ||
	    !inside(m, strtab.sh_offset, strtab.sh_size))
		return false;
	const size_t n = tab.sh_size / sizeof(Elf64_Sym);
	const Elf64_Sym *best = nullptr;
	for (size_t i = 0; i < n; i++) {
		Elf64_Sym s;
		// Copied out because the table's offset comes from the file and need not be aligned for
		// Elf64_Sym.
		memcpy(&s, m.data + tab.sh_offset + i * sizeof(Elf64_Sym), sizeof(s));
		// Undefined symbols are imports with no code here. Dropping symbols that start above vaddr
		// also keeps the final vaddr - st_value from wrapping.
		if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF || s.st_value > vaddr)
			continue;
		// A sized symbol covers [st_value, st_value + st_size): one at 0x1000 of size 0x20 holds
		// 0x101f but not 0x1020. A symbol of size 0 has no known end and stays a candidate.
		if (s.st_size != 0 && vaddr >= s.st_value + s.st_size)
			continue;
		if (best == nullptr || s.st_value > best->st_value || (s.st_size != 0 && best->st_size == 0))
			best = reinterpret_cast<const Elf64_Sym *>(m.data + tab.sh_offset + i * sizeof(Elf64_Sym));
	}
	if (best == nullptr)
		return false;
	Elf64_Sym b;
	memcpy(&b, best, sizeof(b));
	if (b.st_name >= strtab.sh_size)
		return false;
	const char *str = reinterpret_cast<const char *>(m.data + strtab.sh_offset + b.st_name);
	const size_t room = strtab.sh_size - b.st_name;
	size_t len = 0;
	// Bounded by the rest of the string table, which need not end in a NUL.
	while (len < room && str[len] != '\0')
		len++;
	// Without this, cap - 1 below would wrap and the copy would overrun name.
	if (cap == 0)
		return false;
	const size_t k = len < cap - 1 ? len : cap - 1;
	memcpy(name, str, k);
	name[k] = '\0';
	*offset = vaddr - b.st_value;
	return true;
}

// "ns::f(int, char const*) const" to "ns::f": the list of parameters that closes the name.
void cut_parameters(char *name)
{
	size_t n = strlen(name);
	if (n >= 6 && strcmp(name + n - 6, " const") == 0)
		n -= 6;
	if (n == 0 || name[n - 1] != ')')
		return;
	int depth = 0;
	// Scans backwards counting depth, so parentheses nested in the parameters don't end the search
	// early: "f(void (*)(int))" is cut to "f", and "operator()(int)" to "operator()".
	for (size_t i = n; i-- > 0;) {
		if (name[i] == ')')
			depth++;
		else if (name[i] == '(' && --depth == 0) {
			name[i] = '\0';
			return;
		}
	}
}

} // namespace

bool elf_function_at(const char *path, uint64_t from_base, char *name, size_t cap, uint64_t *offset)
{
	mapped_file m;
	if (path == nullptr || !map_file(path, &m))
		return false;
	Elf64_Ehdr eh;
	memcpy(&eh, m.data, sizeof(eh));
	// The entry sizes must match the structs because the loops below step by sizeof. The 16-bit
	// counts are widened to 64 bits before multiplying, and both header tables must lie inside the
	// file.
	if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
	    eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_phentsize != sizeof(Elf64_Phdr) ||
	    !inside(m, eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)) ||
	    !inside(m, eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr)))
		return false;
	// The lowest mapping is the first loadable segment's, page-aligned: a shared object's
	// starts at 0, an executable's at its link address.
	uint64_t first_load = UINT64_MAX;
	for (unsigned i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr ph;
		memcpy(&ph, m.data + eh.e_phoff + i * sizeof(Elf64_Phdr), sizeof(ph));
		// Taking the file offset off gives the address where file offset 0 would land: p_vaddr
		// 0x401000 with p_offset 0x1000 gives 0x400000.
		if (ph.p_type == PT_LOAD && ph.p_vaddr - ph.p_offset < first_load)
			first_load = ph.p_vaddr - ph.p_offset;
	}
	if (first_load == UINT64_MAX)
		first_load = 0;
	// For that executable, a from_base of 0x1234 becomes 0x401234, the form st_value has.
	const uint64_t vaddr = from_base + (first_load & ~uint64_t{0xfff});
	// The full table first (static functions are only there), then the dynamic one.
	for (const uint32_t type : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
		// A table without a match doesn't end the lookup, so the dynamic symbols are still tried
		// when the full table names nothing.
		for (unsigned i = 0; i < eh.e_shnum; i++) {
			Elf64_Shdr sh;
			memcpy(&sh, m.data + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(sh));
			// For a symbol table, sh_link is the section index of its string table, and it must be
			// in range before that header is read.
			if (sh.sh_type != type || sh.sh_link >= eh.e_shnum)
				continue;
			Elf64_Shdr str;
			memcpy(&str, m.data + eh.e_shoff + sh.sh_link * sizeof(Elf64_Shdr), sizeof(str));
			if (search_table(m, sh, str, vaddr, name, cap, offset))
				return true;
		}
	}
	return false;
}

std::string describe_code_address(const void *pc)
{
	char buf[512];
	Dl_info info;
	if (pc == nullptr || dladdr(pc, &info) == 0 || info.dli_fname == nullptr) {
		snprintf(buf, sizeof(buf), "%p", pc);
		return buf;
	}
	const char *slash = strrchr(info.dli_fname, '/');
	const char *file = slash != nullptr ? slash + 1 : info.dli_fname;
	const uint64_t from_base = reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase);
	char name[256];
	uint64_t off = 0;
	if (elf_function_at(info.dli_fname, from_base, name, sizeof(name), &off)) {
		// C++ names read as declared; the list of parameters is left out
		int status = -1;
		// Demangling allocates, so unlike elf_function_at() this function is not for a signal
		// handler. A name that isn't a mangled C++ one gives a nonzero status and is printed as it
		// stands.
		char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
		if (status == 0 && plain != nullptr) {
			cut_parameters(plain);
			snprintf(name, sizeof(name), "%s", plain);
		}
		free(plain);
		snprintf(buf, sizeof(buf), "%s+0x%llx (%s)", name, static_cast<unsigned long long>(off), file);
	}
	else if (info.dli_sname != nullptr)
		snprintf(buf, sizeof(buf), "%s+0x%llx (%s)", info.dli_sname,
			 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pc) -
							 reinterpret_cast<uintptr_t>(info.dli_saddr)),
			 file);
	else
		snprintf(buf, sizeof(buf), "%p (%s)", pc, file);
	return buf;
}

} // namespace qv::host
