// Naming code addresses from the symbol tables of the ELF file they were loaded from. The lookup
// is async-signal-safe (open, fstat, mmap, munmap and close, no allocation), so that a crash
// handler can use it too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::host {

// The function of the file at path that holds the address lying from_base bytes past the start
// of the object's lowest mapping (dladdr's dli_fbase, or the start of the first mapping of the
// file in /proc/self/maps): its name into name (cut to cap - 1 bytes, always terminated) and the
// address's offset into it. The full symbol table when the file has one, else the dynamic one.
// false when the file cannot be read or no function holds the address.
bool elf_function_at(const char *path, uint64_t from_base, char *name, size_t cap, uint64_t *offset);

} // namespace qv::host
