#include "starter/command_tail.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "starter/memory.hpp"

namespace starter {

char* read_command_tail(const char* starter_path, int32_t offset, int32_t size) {
  // A negative offset or size names no bytes of any file.
  if (offset < 0 || size < 0) {
    return nullptr;
  }
  int fd = open(starter_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  // Bytes the file does not hold cannot all arrive; a damaged size is then
  // never allocated (it could ask for up to 2 GiB for a file of a few KB).
  off_t file_size = lseek(fd, 0, SEEK_END);
  if (size > 0 && (file_size < 0 || static_cast<off_t>(offset) + size > file_size)) {
    close(fd);
    return nullptr;
  }
  char* block = alloc_array<char>(static_cast<size_t>(size));
  bool complete = lseek(fd, offset, SEEK_SET) == static_cast<off_t>(offset) &&
                  read(fd, block, static_cast<size_t>(size)) == static_cast<ssize_t>(size);
  close(fd);
  if (!complete) {
    // The caller only learns that the read failed; the block is ours to release.
    free(block);
    return nullptr;
  }
  return block;
}

bool split_command_tail(const char* block, size_t size, uint32_t stored_arg_count,
                        command_tail* parts) {
  const char* at = block;
  const char* end = block + size;
  const char* strings[2];
  // The two paths, then the stored arguments: each must end inside the block.
  for (uint64_t i = 0; i < 2ull + stored_arg_count; ++i) {
    if (at == end) {
      return false;
    }
    const char* terminator =
        static_cast<const char*>(memchr(at, '\0', static_cast<size_t>(end - at)));
    if (terminator == nullptr) {
      return false;
    }
    if (i < 2) {
      strings[i] = at;
    }
    at = terminator + 1;
  }
  parts->runtime_path = strings[0];
  parts->library_path = strings[1];
  parts->first_stored_arg = strings[1] + strlen(strings[1]) + 1;
  parts->end = at;
  return true;
}

const char* next_stored_arg(const char* arg) { return arg + strlen(arg) + 1; }

}  // namespace starter
