/*
 * Assembles the runtime's argument vector in one forward pass over a single array sized
 * beforehand. Directories are resolved against the Starter's path, and stored offsets may be
 * replaced by rebased ones. Other entries are pointers borrowed from the plan, which must stay
 * valid until execv.
 */
#include "starter/launch_args.hpp"

#include "starter/command_tail.hpp"
#include "starter/decimal.hpp"
#include "starter/fields.hpp"
#include "starter/memory.hpp"
#include "starter/paths.hpp"
#include "starter/x11_options.hpp"

namespace starter {
namespace {

// Room for every entry the launch can use: argc + stored + 2d + 3 of them,
// with argument zero counted even when the Starter was given none.
size_t capacity(const launch_plan& plan, size_t collects_count) {
  size_t argc = plan.argc > 0 ? static_cast<size_t>(plan.argc) : 1;
  // With argc 3, four stored arguments and two directories, 14 entries are used and 21 allocated.
  return argc + plan.stored_arg_count + 2 * collects_count + 10;
}

// Index 0 is the flag and stays; only the three offsets behind it are replaced.
const char* stored_or_rewritten(const launch_plan& plan, uint32_t index, const char* stored) {
  if (!plan.offsets.rewrite_offsets) {
    return stored;
  }
  switch (index) {
    case 1:
      return offset_argument(plan.offsets.image_offset);
    case 2:
      return offset_argument(plan.offsets.startup_offset);
    case 3:
      return offset_argument(plan.offsets.tail_offset);
    default:
      return stored;
  }
}

}  // namespace

launch_args build_launch_args(const launch_plan& plan) {
  const char** args =
      alloc_array<const char*>(capacity(plan, count_collects_dirs(plan.collects_block)));
  size_t n = 0;
  args[n++] = plan.starter_path;

  int rest = 1;
  if (plan.x11_passthrough && plan.argc > 1) {
    x11_scan scan = scan_x11_options(plan.argc, plan.argv);
    if (scan.missing != 0) {
      return launch_args{nullptr, 0, scan.missing};
    }
    // The final loop goes on from the same counter: with argc 5 and scan.end 3, argv[1] and
    // argv[2] go here, argv[3] and argv[4] last.
    for (; rest < scan.end; ++rest) {
      args[n++] = plan.argv[rest];
    }
  }

  const char* dir = first_collects_dir(plan.collects_block);
  args[n++] = "-X";
  args[n++] = resolve_configured(dir, plan.starter_path);
  while ((dir = next_collects_dir(plan.collects_block, dir)) != nullptr) {
    args[n++] = "-S";
    args[n++] = resolve_configured(dir, plan.starter_path);
  }
  args[n++] = "-G";
  args[n++] = resolve_configured(plan.config_dir, plan.starter_path);

  const char* stored = plan.first_stored_arg;
  for (uint32_t i = 0; i < plan.stored_arg_count; ++i) {
    args[n++] = stored_or_rewritten(plan, i, stored);
    // Steps through the stored text even where a rewritten offset was used.
    stored = next_stored_arg(stored);
  }
  for (; rest < plan.argc; ++rest) {
    args[n++] = plan.argv[rest];
  }
  args[n++] = nullptr;
  return launch_args{args, n, 0};
}

}  // namespace starter
