#include "starter/messages.hpp"

#include <unistd.h>
#include <cstring>

namespace starter {
namespace {

const char* current_message_name = fallback_program_name;

}  // namespace

void write_err(const char* text) {
  ssize_t ignored = write(2, text, std::strlen(text));
  (void)ignored;
}

void set_message_name(const char* name) { current_message_name = name; }

const char* message_name() { return current_message_name; }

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

}  // namespace starter
