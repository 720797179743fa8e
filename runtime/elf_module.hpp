// The few facts velmok and velm-image check in a module's bytes before the
// system loader sees them: that it is a shared object for this machine, and
// whether it defines the entry function. Every read is bounded by `size`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/image_error.hpp"

namespace velmok {

// True when the bytes begin with the header of a 64-bit little-endian ELF
// shared object (ET_DYN) for the machine velmok runs on. Only the 64-byte
// file header is read, so the first 64 bytes of a file are enough.
bool elf_is_shared_object(const uint8_t* data, size_t size, image_error& err);

// True when the program header table and every segment's bytes lie within
// the first `size` bytes. A module cut short would otherwise be mapped past
// its end, and the loader's first touch of the missing part kills the process.
bool elf_segments_inside(const uint8_t* data, size_t size, image_error& err);

// Both checks above, for a module whose bytes are all in memory.
inline bool elf_check_module(const uint8_t* data, size_t size, image_error& err) {
  return elf_is_shared_object(data, size, err) && elf_segments_inside(data, size, err);
}

// Both checks for a module file on disk, reading only its headers.
bool elf_check_module_file(int fd, image_error& err);

enum class symbol_lookup {
  defined,  // a global or weak function of that name is defined in the object
  absent,   // the dynamic symbol table was read and holds no such function
  unknown,  // no readable section table: only the loader can tell
};

// Looks `name` up among the object's exported (dynamic) symbols.
symbol_lookup elf_find_function(const uint8_t* data, size_t size, const char* name);

}  // namespace velmok
