/*
 * Builds messages on standard error straight from write calls, without stdio buffering or
 * allocation. The name set at start-up prefixes each report; write_err alone adds none, which
 * suits continuation lines.
 */
#include "starter/messages.hpp"

#include <errno.h>

#include <string.h>
#include <unistd.h>

namespace starter {
namespace {

const char* current_message_name = fallback_program_name;

}  // namespace

void write_err(const char* text) {
  // A failed write to standard error has nowhere left to be reported.
  ssize_t ignored = write(2, text, strlen(text));
  (void)ignored;
}

// Keeps the pointer, not a copy, so the string must outlive every later report.
void set_message_name(const char* name) { current_message_name = name; }

const char* message_name() { return current_message_name; }

// Null pieces are skipped, so shorter messages pass fewer. The writes can change errno; callers
// save it first.
void report(const char* first, const char* second, const char* third, const char* fourth,
            const char* fifth) {
  write_err(current_message_name);
  write_err(": ");
  const char* pieces[] = {first, second, third, fourth, fifth};
  for (const char* piece : pieces) {
    if (piece != nullptr) {
      write_err(piece);
    }
  }
}

const char* error_text(int error) {
  switch (error) {
    case EPERM:
      return "Operation not permitted";
    case ENOENT:
      return "No such file or directory";
    case EIO:
      return "Input/output error";
    case E2BIG:
      return "Argument list too long";
    case ENOEXEC:
      return "Exec format error";
    case ENOMEM:
      return "Cannot allocate memory";
    case EACCES:
      return "Permission denied";
    case EFAULT:
      return "Bad address";
    case ENOTDIR:
      return "Not a directory";
    case EISDIR:
      return "Is a directory";
    case EINVAL:
      return "Invalid argument";
    case ENFILE:
      return "Too many open files in system";
    case EMFILE:
      return "Too many open files";
    case ETXTBSY:
      return "Text file busy";
    case ERANGE:
      return "Numerical result out of range";
    case ENAMETOOLONG:
      return "File name too long";
    case ELOOP:
      return "Too many levels of symbolic links";
    case ELIBBAD:
      return "Accessing a corrupted shared library";
    default:
      // Only codes not listed above depend on the C library's wording, in a string a later
      // strerror call may overwrite.
      return strerror(error);
  }
}

}  // namespace starter
