// velm-starter: finds its own file, reads the configuration and the command
// tail stored in it, and replaces itself with the program runtime.
//
// Every step below either goes on or ends the process; the order is part of
// the behaviour (nothing is looked at before the configured test, a tail
// that cannot be read is reported before a missing option argument).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "starter/command_tail.hpp"
#include "starter/field_blocks.hpp"
#include "starter/field_layout.hpp"
#include "starter/fields.hpp"
#include "starter/launch_args.hpp"
#include "starter/messages.hpp"
#include "starter/paths.hpp"
#include "starter/payload.hpp"
#include "starter/self_location.hpp"

namespace {

using namespace starter;

constexpr int status_failed = 1;
constexpr int status_exec_failed = 255;

[[noreturn]] void refuse_malformed(const char* starter_path, const char* reason) {
  report("malformed payload in ", starter_path, ": ", reason, "\n");
  exit(status_failed);
}

// The system hands an empty argument vector over as one empty argument zero.
// Neither names anything to search for (a search of PATH for the empty name
// would take the first folder on PATH for the Starter), so then the system's
// own record of the executed file stands in for it.
bool has_arg0(int argc, char** argv) {
  return argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
}

const char* locate_without_arg0() { return read_link("/proc/self/exe"); }

const char* self_location(int argc, char** argv) {
  bool have_arg0 = has_arg0(argc, argv);
  const char* path = have_arg0 ? locate_self(argv[0]) : locate_without_arg0();
  if (path == nullptr) {
    int error = errno;
    report(have_arg0 ? "cannot obtain the current directory (" : "cannot find its own file (",
           error_text(error), ")\n");
    exit(status_failed);
  }
  const char* resolved = resolve_links(path);
  if (resolved == nullptr) {
    report("cannot resolve ", path, " (", error_text(ELOOP), ")\n");
    exit(status_failed);
  }
  return resolved;
}

[[noreturn]] void fail_to_read_tail(int32_t size, const char* starter_path) {
  printf("read failed to read all %i bytes from file %s\n", size, starter_path);
  // abort does not flush standard output, and the message must not be lost
  // when it goes to a pipe or a file.
  fflush(stdout);
  abort();
}

void extend_library_path(const char* lib) {
  const char* current = getenv("LD_LIBRARY_PATH");
  const char* value = lib;
  if (current != nullptr && current[0] != '\0') {
    value = concat(concat(current, ":"), lib);
  }
  putenv(concat("LD_LIBRARY_PATH=", value));
}

}  // namespace

int main(int argc, char** argv) {
  if (has_arg0(argc, argv)) {
    set_message_name(argv[0]);
  }
  const unsigned char* config_block = starter_config_block();
  if (!is_configured(config_block)) {
    report("this is an unconfigured starter\n");
    return status_failed;
  }
  const char* starter_path = self_location(argc, argv);

  starter_config config = read_starter_config(config_block);
  payload_location where = find_payload_section(starter_path);
  if (where.kind == payload_kind::bad_name) {
    refuse_malformed(starter_path, "a section name lies outside the section-name table");
  }
  effective_offsets offsets = rebase_offsets(config, where);
  if (const char* fault = payload_fault(config, where, offsets)) {
    refuse_malformed(starter_path, fault);
  }
  if (!field_block_closed(config_dir_block(), config_dir_block_size) ||
      !field_block_closed(collects_block(), collects_block_size)) {
    refuse_malformed(starter_path, "a directory field has lost its closing NUL");
  }

  int32_t tail_size = static_cast<int32_t>(static_cast<uint32_t>(offsets.tail_end) -
                                           static_cast<uint32_t>(offsets.tail_offset));
  char* tail_bytes = read_command_tail(starter_path, offsets.tail_offset, tail_size);
  if (tail_bytes == nullptr) {
    fail_to_read_tail(tail_size, starter_path);
  }
  command_tail tail;
  if (!split_command_tail(tail_bytes, static_cast<size_t>(tail_size), config.stored_arg_count,
                          &tail)) {
    refuse_malformed(starter_path,
                     "the command tail does not hold its two paths and stored arguments");
  }
  // A tail is its strings and nothing else, and it names a runtime: one read
  // from the wrong place (damaged offsets) is refused here rather than
  // handed to execv as an empty or stray path.
  if (tail.end != tail_bytes + tail_size) {
    refuse_malformed(starter_path, "the command tail has bytes behind its last stored argument");
  }
  if (tail.runtime_path[0] == '\0') {
    refuse_malformed(starter_path, "the command tail names no runtime");
  }
  const char* runtime = resolve_configured(tail.runtime_path, starter_path);
  const char* lib = resolve_configured(tail.library_path, starter_path);
  if (lib[0] != '\0') {
    extend_library_path(lib);
  }

  launch_plan plan{starter_path,
                   argc,
                   argv,
                   config.x11_passthrough != 0,
                   collects_block(),
                   config_dir(config_dir_block()),
                   tail.first_stored_arg,
                   config.stored_arg_count,
                   offsets};
  launch_args launch = build_launch_args(plan);
  if (launch.args == nullptr) {
    report("missing an argument for ", argv[launch.missing_option], "\n");
    return status_failed;
  }

  execv(runtime, const_cast<char* const*>(launch.args));
  int error = errno;
  report("failed to start ", runtime, " (", error_text(error), ")\n");
  if (lib[0] != '\0') {
    write_err(" used library path ");
    write_err(lib);
    write_err("\n");
  }
  return status_exec_failed;
}
