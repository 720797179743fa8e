/*
 * Combines a Starter and up to two input files into one executable. The sizes of the opened inputs
 * fix every file offset first; those offsets then go into the stored arguments, the field blocks
 * and the ELF headers, and only after that is the output written from front to back. The write
 * order has to match the computed layout exactly, since nothing is patched afterwards. Each
 * refusal is thrown as a pack_error.
 */
#include "tools/pack/pack.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/files.hpp"
#include "starter/field_layout.hpp"
#include "tools/pack/field_writer.hpp"
#include "tools/pack/pack_error.hpp"
#include "tools/pack/starter_file.hpp"

namespace velm_pack {
namespace {

// The Starter handles every offset as a signed 32-bit integer.
constexpr std::uint64_t max_offset = INT32_MAX;

// A payload input: a regular file (never a FIFO or device, which could
// block or never end) whose size fits the Starter's offsets.
files::input open_input(const std::string& path, const char* what) {
  files::input in = files::open_regular(path, max_offset);
  switch (in.refused) {
    case files::input::problem::none:
      return in;
    case files::input::problem::system:
      throw pack_error(std::string("cannot read the ") + what + " " + path + " (" +
                       std::strerror(in.system_error) + ")");
    case files::input::problem::not_regular:
      throw pack_error(std::string("the ") + what + " " + path + " is not a regular file");
    // Leaves the switch for the throw below it, which also ends the function for the compiler's
    // sake.
    case files::input::problem::too_large:
      break;
  }
  throw pack_error(std::string("the ") + what + " " + path +
                   " alone is past the 2^31 bytes that the Starter's 32-bit offsets reach");
}

// Copies the input whole; it must still hold the size it had when opened.
void copy_input(files::output& out, files::input& in, const std::string& path) {
  std::vector<char> buffer(1 << 16);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t got = read(in.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int e = errno;
      close(in.fd);
      throw pack_error("cannot read " + path + " (" + std::strerror(e) + ")");
    }
    // The size is tested before the chunk is written, so a file that grew never pushes surplus
    // bytes into the output. Growth and shrinkage both end as a mismatch between copied and
    // in.size.
    if (got == 0 || copied + static_cast<std::uint64_t>(got) > in.size) break;
    copied += static_cast<std::uint64_t>(got);
    out.write(buffer.data(), static_cast<std::size_t>(got));
  }
  close(in.fd);
  in.fd = -1;
  if (copied != in.size) throw pack_error(path + " changed size while it was being packed");
}

// Rounds up to a multiple of alignment, which must not be zero: with 8, 1001 becomes 1008 / 8 * 8
// = 1008, while 1000 gives 1007 / 8 * 8 = 1000 and stays put.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// A program section gets four leading arguments, "-k" and the three offsets in decimal; a
// command-line section stores the user's arguments alone. The digits may vary in length without
// disturbing the offsets, because the text lies behind all three of them.
std::vector<std::string> stored_args(const pack_options& options, std::uint64_t image,
                                     std::uint64_t startup, std::uint64_t tail) {
  std::vector<std::string> args;
  if (options.section == section_kind::program) {
    args = {"-k", std::to_string(image), std::to_string(startup), std::to_string(tail)};
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  return args;
}

// Every string ends in a NUL, and an empty lib still contributes its own, so the arguments always
// start after the second NUL. Runtime "/r", an empty lib and the argument "a" take 3 + 1 + 2 = 6
// bytes.
std::string command_tail(const pack_options& options, const std::vector<std::string>& args) {
  std::string tail;
  for (const std::string* text : {&options.runtime, &options.lib}) {
    tail += *text;
    tail += '\0';
  }
  for (const std::string& arg : args) {
    tail += arg;
    tail += '\0';
  }
  return tail;
}

// File offsets of the output's parts. The command tail comes last, so the
// offsets stored in it are all known before it is written.
struct layout {
  std::uint64_t names_offset;  // the extended section-name table
  std::uint64_t headers_offset;
  std::uint64_t image;
  std::uint64_t startup;
  std::uint64_t tail;
  std::uint64_t tail_end;
};

void refuse_large(std::uint64_t end) {
  throw pack_error("the payload would end at byte " + std::to_string(end) +
                   ", past the 2^31 bytes that the Starter's 32-bit offsets reach");
}

}  // namespace

void pack(const pack_options& options) {
  if (options.runtime.empty()) {
    throw pack_error("the runtime path is empty");
  }
  check_field_values(options.config_dir, options.collects, options.type_tag);
  files::input declarations;
  files::input startup;
  if (!options.declarations.empty()) {
    declarations = open_input(options.declarations, "module declarations");
  }
  if (!options.startup.empty()) startup = open_input(options.startup, "start-up forms");
  // The layout rests on these sizes from opening time, which is why copy_input refuses a file that
  // no longer matches its size.
  const std::uint64_t declarations_size = declarations.size;
  const std::uint64_t startup_size = startup.size;

  starter_file starter = read_starter_file(options.starter);
  const Elf64_Shdr& old_names = starter.sections[starter.header.e_shstrndx];
  const char* section_name =
      options.section == section_kind::program ? VELM_PROGRAM_SECTION : VELM_COMMAND_LINE_SECTION;

  // Everything the Starter's headers describe stays where it is; its old
  // section-header table is dropped when it lies behind all of that. The
  // name table is extended in place when it is the last thing described.
  std::uint64_t kept = described_end(starter);
  // With a table at 5000 of 100 bytes and kept at 5100, the new table starts at 5000 and
  // overwrites the old one. With kept at 6000, the old table stays where it is as unused bytes and
  // the longer copy goes to 6000.
  std::uint64_t names_offset =
      old_names.sh_offset + old_names.sh_size == kept ? old_names.sh_offset : kept;
  std::vector<unsigned char> names(
      starter.bytes.begin() + static_cast<std::ptrdiff_t>(old_names.sh_offset),
      starter.bytes.begin() + static_cast<std::ptrdiff_t>(old_names.sh_offset + old_names.sh_size));
  // The old table's size is the index at which the appended name begins, and so the new section's
  // sh_name.
  std::uint32_t name_at = static_cast<std::uint32_t>(names.size());
  // The extra 1 copies the terminating NUL, which a section name needs.
  names.insert(names.end(), section_name, section_name + std::strlen(section_name) + 1);

  layout at{};
  at.names_offset = names_offset;
  // If the names end at 5113, the headers start at 5120. With 10 old sections, 11 headers of 64
  // bytes follow, and the image begins at 5120 + 704 = 5824.
  at.headers_offset = align_up(names_offset + names.size(), alignof(Elf64_Shdr));
  at.image = at.headers_offset + (starter.sections.size() + 1) * sizeof(Elf64_Shdr);
  at.startup = at.image + declarations_size;
  at.tail = at.startup + startup_size;
  // Checked before the offsets are turned into argument text; the end of the tail gets its own
  // check once the tail's length is known.
  if (at.tail > max_offset) {
    refuse_large(at.tail);
  }
  std::vector<std::string> args = stored_args(options, at.image, at.startup, at.tail);
  std::string tail = command_tail(options, args);
  at.tail_end = at.tail + tail.size();
  if (at.tail_end > max_offset) {
    refuse_large(at.tail_end);
  }

  // The narrowing casts lose nothing: tail_end is the largest of the four offsets and has just
  // been held to max_offset. The argument count includes "-k" and its offsets but not the runtime
  // and lib strings.
  config_values config{
      static_cast<std::int32_t>(at.image),     static_cast<std::int32_t>(at.startup),
      static_cast<std::int32_t>(at.tail),      static_cast<std::int32_t>(at.tail_end),
      static_cast<std::uint32_t>(args.size()), options.x11};
  // Has to come before starter.bytes is written out, since the blocks lie in those bytes.
  write_field_blocks(starter, config, options.config_dir, options.collects, options.type_tag);

  std::vector<Elf64_Shdr> sections = starter.sections;
  sections[starter.header.e_shstrndx].sh_offset = at.names_offset;
  sections[starter.header.e_shstrndx].sh_size = names.size();
  // One section spans declarations, start-up forms and tail. Its flags stay zero, so it is not
  // marked as loaded into memory.
  Elf64_Shdr payload{};
  payload.sh_name = name_at;
  payload.sh_type = SHT_PROGBITS;
  payload.sh_offset = at.image;
  payload.sh_size = at.tail_end - at.image;
  payload.sh_addralign = 1;
  sections.push_back(payload);

  Elf64_Ehdr header = starter.header;
  header.e_shoff = at.headers_offset;
  header.e_shnum = static_cast<Elf64_Half>(sections.size());
  // The ELF header sits at offset 0, so the first write below carries the new table position and
  // count.
  std::memcpy(starter.bytes.data(), &header, sizeof header);

  files::output out(options.output, files::file_kind::executable);
  // Drops whatever the Starter had from names_offset on, including an old section-header table
  // there.
  out.write(starter.bytes.data(), at.names_offset);
  out.write(names.data(), names.size());
  // Fills the alignment gap with fewer than 8 zero bytes, so the headers land at headers_offset.
  out.write(std::string(at.headers_offset - (at.names_offset + names.size()), '\0'));
  out.write(sections.data(), sections.size() * sizeof(Elf64_Shdr));
  // An input whose option was empty was never opened; it has no bytes to copy, and its part of the
  // layout is empty.
  if (declarations.fd >= 0) copy_input(out, declarations, options.declarations);
  if (startup.fd >= 0) copy_input(out, startup, options.startup);
  out.write(tail.data(), tail.size());
  out.commit();
}

}  // namespace velm_pack
