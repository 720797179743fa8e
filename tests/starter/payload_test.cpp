// Finding the payload section on crafted ELF files, rebasing the stored
// offsets to it, and refusing payloads that cannot be launched from.
#include <elf.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "starter/payload.hpp"
#include "tests/starter/blackbox.hpp"

namespace starter {
namespace {

using velm_test::fs::path;

// Builds small ELF files in memory, with chosen defects, and checks what the payload lookup makes
// of them; then checks the arithmetic that turns stored offsets into effective ones. A layout goes
// through build_elf to bytes, the fixture writes these to a file, and find_payload_section reads
// that file back. The resulting kind, offset and size are the input of rebase_offsets, whose
// result payload_fault judges together with the config and the location. The last two are tested
// with plain values and need no file.
struct section_layout {
  section_layout(std::string name_, std::uint64_t offset_ = 0, std::uint64_t size_ = 0,
                 std::optional<std::uint32_t> name_at_ = std::nullopt)
      : name(std::move(name_)), offset(offset_), size(size_), name_at(name_at_) {}
  std::string name;
  std::uint64_t offset;
  std::uint64_t size;
  std::optional<std::uint32_t> name_at;  // instead of the name's own place
};

// Describes one test file. The optional members override only what a header claims, not where
// build_elf puts the data, so a layout can lie about a table that is really intact. The
// constructor takes defaults from the right, so a case spells out values only up to the one it
// changes.
struct elf_layout {
  elf_layout(std::vector<section_layout> sections_, std::uint16_t entry_size_ = sizeof(Elf64_Shdr),
             bool last_name_terminated_ = true,
             std::optional<std::uint64_t> names_size_ = std::nullopt,
             std::optional<std::uint64_t> headers_offset_ = std::nullopt,
             std::size_t cut_to_ = SIZE_MAX)
      : sections(std::move(sections_)),
        entry_size(entry_size_),
        last_name_terminated(last_name_terminated_),
        names_size(names_size_),
        headers_offset(headers_offset_),
        cut_to(cut_to_) {}
  std::vector<section_layout> sections;
  std::uint16_t entry_size;
  bool last_name_terminated;
  std::optional<std::uint64_t> names_size;      // instead of the table's own size
  std::optional<std::uint64_t> headers_offset;  // instead of the table's own place
  std::size_t cut_to;                           // file size, to cut it short
};

// ELF header, section-name table, section headers: the null section, the
// name table, then the sections of the layout in order.
std::vector<unsigned char> build_elf(const elf_layout& layout) {
  std::string names(1, '\0');
  std::vector<std::uint32_t> name_at;
  // Entry 0 belongs to the name table itself, so the name of layout section i is at name_at[i +
  // 1].
  name_at.push_back(static_cast<std::uint32_t>(names.size()));
  names += ".shstrtab";
  names += '\0';
  for (const section_layout& section : layout.sections) {
    // With an override the section's own name is still appended, so the offsets of later names do
    // not depend on it.
    name_at.push_back(section.name_at.value_or(static_cast<std::uint32_t>(names.size())));
    names += section.name;
    names += '\0';
  }
  // Drops the final zero from the table and so from its recorded size. Padding zeros may still
  // follow in the file, so only a reader that respects the table's size sees the name as cut.
  if (!layout.last_name_terminated) {
    names.pop_back();
  }
  std::size_t names_offset = sizeof(Elf64_Ehdr);
  // Rounds up to a multiple of 8. With .text and .velmprog the names take 27 bytes: 64 + 27 = 91,
  // and (91 + 7) / 8 * 8 = 96.
  std::size_t headers_offset = (names_offset + names.size() + 7) / 8 * 8;
  std::size_t count = layout.sections.size() + 2;

  // Zero-filled, so padding and the extra bytes of wide entries are zero. entry_size must be at
  // least sizeof(Elf64_Shdr), or the last header copied below would run past the end of the
  // buffer.
  std::vector<unsigned char> file(headers_offset + count * layout.entry_size, 0);
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  // Only the recorded offset is replaced; the headers are still written at their computed place.
  header.e_shoff = layout.headers_offset.value_or(headers_offset);
  header.e_shentsize = layout.entry_size;
  header.e_shnum = static_cast<Elf64_Half>(count);
  // Index of the name table among the section headers, matching headers[1] below.
  header.e_shstrndx = 1;
  std::memcpy(file.data(), &header, sizeof header);
  std::memcpy(file.data() + names_offset, names.data(), names.size());

  std::vector<Elf64_Shdr> headers(count);
  headers[1].sh_name = name_at[0];
  headers[1].sh_type = SHT_STRTAB;
  headers[1].sh_offset = names_offset;
  headers[1].sh_size = layout.names_size.value_or(names.size());
  // The type stays 0 for these sections, so the lookup has to go by name. Their offset and size
  // are only recorded: a section may claim 37375411 bytes in a file of a few hundred, as no
  // section contents are written.
  for (std::size_t i = 0; i < layout.sections.size(); ++i) {
    headers[i + 2].sh_name = name_at[i + 1];
    headers[i + 2].sh_offset = layout.sections[i].offset;
    headers[i + 2].sh_size = layout.sections[i].size;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Steps by entry_size but copies a plain header. With 80-byte entries, 16 zero bytes follow
    // each one, and a reader that steps by 64 would miss the later headers.
    std::memcpy(file.data() + headers_offset + i * layout.entry_size, &headers[i],
                sizeof(Elf64_Shdr));
  }
  // Can only shorten the file; the default SIZE_MAX leaves it whole.
  if (layout.cut_to < file.size()) {
    file.resize(layout.cut_to);
  }
  return file;
}

class FindPayloadSection : public ::testing::Test {
 protected:
  velm_test::temp_dir dir;

  // Each call writes to the same path, so a result describes only the content just passed in.
  payload_location find(const std::vector<unsigned char>& content) {
    path file = dir / "starter";
    velm_test::write_file(file, content);
    return find_payload_section(file.c_str());
  }
};

struct lookup_case {
  std::string name;
  elf_layout layout;
  payload_kind kind;
  std::uint64_t offset;
  std::uint64_t size;
};

TEST_F(FindPayloadSection, FirstHeaderWithEitherNameWins) {
  const section_layout text{".text", 10, 20};
  const section_layout prog{".velmprog", 14648, 37375411};
  const section_layout cmdl{".velmcmdl", 500, 60};
  // In the shared-name case the table starts with 11 bytes for the leading zero and ".shstrtab",
  // so "x.velmcmdl" begins at 11 and offset 12 points to ".velmcmdl" inside it. The last case
  // needs the search to stop at the first match, before it reaches the bad offset.
  const std::vector<lookup_case> cases = {
      {"program section", {{text, prog}}, payload_kind::program, 14648, 37375411},
      {"command-line section", {{text, cmdl}}, payload_kind::command_line, 500, 60},
      {"both, command-line first", {{cmdl, prog}}, payload_kind::command_line, 500, 60},
      {"both, program first", {{prog, cmdl}}, payload_kind::program, 14648, 37375411},
      {"wider section headers", {{text, prog}, 80}, payload_kind::program, 14648, 37375411},
      {"name shared as the tail of a longer one",
       {{{"x.velmcmdl", 1, 2}, {"", 3, 4, 12}}},
       payload_kind::command_line,
       3,
       4},
      {"a bad name offset behind the match does not matter",
       {{prog, {"", 1, 1, 0xfffffff}}},
       payload_kind::program,
       14648,
       37375411},
  };
  for (const lookup_case& c : cases) {
    SCOPED_TRACE(c.name);
    payload_location where = find(build_elf(c.layout));
    EXPECT_EQ(where.kind, c.kind);
    EXPECT_EQ(where.offset, c.offset);
    EXPECT_EQ(where.size, c.size);
  }
}

TEST_F(FindPayloadSection, EveryFailureMeansNoPayloadSection) {
  const section_layout text{".text", 10, 20};
  const section_layout prog{".velmprog", 100, 50};
  // The cut to 96 + 4 * 64 - 1 = 351 bytes leaves the .velmprog header one byte short. The
  // overflowing offset is 2^64 - 64, so adding one 64-byte entry wraps to 0, back inside the file.
  const std::vector<lookup_case> cases = {
      {"other names",
       {{{".velmprogx"}, {".velmpro"}, {".VELMPROG"}, {"velmprog"}, text}},
       payload_kind::none,
       0,
       0},
      {"no sections of its own", {{}}, payload_kind::none, 0, 0},
      {"name cut at the end of the table", {{text, prog}, 64, false}, payload_kind::none, 0, 0},
      // Headers at 96 (behind a 27-byte name table); the fourth is cut.
      {"file ends inside the section headers",
       {{text, prog}, 64, true, std::nullopt, std::nullopt, 96 + 4 * 64 - 1},
       payload_kind::none,
       0,
       0},
      {"file ends inside the ELF header",
       {{prog}, 64, true, std::nullopt, std::nullopt, 63},
       payload_kind::none,
       0,
       0},
      {"name table larger than the file", {{prog}, 64, true, 1u << 30}, payload_kind::none, 0, 0},
      {"section headers beyond the file",
       {{prog}, 64, true, std::nullopt, 1u << 20},
       payload_kind::none,
       0,
       0},
      {"section header offset that overflows",
       {{prog}, 64, true, std::nullopt, 0xffffffffffffffc0u},
       payload_kind::none,
       0,
       0},
  };
  for (const lookup_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the kind is compared; the zero offsets and sizes in the cases just fill the struct.
    EXPECT_EQ(find(build_elf(c.layout)).kind, c.kind);
  }

  std::vector<unsigned char> no_signature = build_elf({{prog}});
  // Changes the "E" of the ELF signature, leaving a file that is otherwise the one for a valid
  // program section.
  no_signature[1] = 'e';
  EXPECT_EQ(find(no_signature).kind, payload_kind::none);
  EXPECT_EQ(find_payload_section((dir / "missing").c_str()).kind, payload_kind::none);
  // A directory exists and can be opened for reading, but has no bytes to read as a file.
  EXPECT_EQ(find_payload_section(dir.path().c_str()).kind, payload_kind::none);
}

TEST_F(FindPayloadSection, NameOffsetOutsideTheNameTableIsReported) {
  const section_layout prog{".velmprog", 100, 50};
  // The bad offset must come before .velmprog: behind it, the match would end the search first.
  payload_location where = find(build_elf({{{".text", 1, 1, 1000}, prog}}));
  EXPECT_EQ(where.kind, payload_kind::bad_name);
  // "\0" ".shstrtab\0" ".text\0" ".velmprog\0"
  std::uint32_t names_size = 1 + 10 + 6 + 10;
  where = find(build_elf({{{".text", 1, 1, names_size}, prog}}));
  EXPECT_EQ(where.kind, payload_kind::bad_name) << "one past the table's last byte";
}

// Agrees with the section used in the cases: 14648 + 37375411 = 37390059, the stored tail end.
const starter_config game_config{14648, 37387487, 37390009, 37390059, 6, 0};

TEST(RebaseOffsets, MovesTheStoredOffsetsToTheSection) {
  struct rebase_case {
    std::string name;
    starter_config config;
    payload_location where;
    effective_offsets expected;
  };
  // Startup and tail move by the section's offset minus the stored image offset: in the moved case
  // 15648 - 14648 = 1000. The tail end is the section's offset plus its size, here 100 + 30 = 130
  // although 999 is stored. In the cut case 0x100000010 becomes 16, and the end 16 + 5 = 21. In
  // the last, 50 - 100 + 10 gives -40.
  const std::vector<rebase_case> cases = {
      {"the game's, unchanged",
       game_config,
       {payload_kind::program, 14648, 37375411},
       {14648, 37387487, 37390009, 37390059, true}},
      {"moved",
       game_config,
       {payload_kind::program, 15648, 37375411},
       {15648, 37388487, 37391009, 37391059, true}},
      {"tail end from the section's size, not the stored one",
       {100, 110, 120, 999, 4, 0},
       {payload_kind::program, 100, 30},
       {100, 110, 120, 130, true}},
      {"command-line section: rebased, not rewritten",
       game_config,
       {payload_kind::command_line, 14000, 37375411},
       {14000, 37386839, 37389361, 37389411, false}},
      {"no section: the stored values",
       game_config,
       {payload_kind::none, 0, 0},
       {14648, 37387487, 37390009, 37390059, false}},
      {"section offset cut to 32 bits",
       {100, 110, 120, 130, 4, 0},
       {payload_kind::program, 0x100000010u, 0x100000005u},
       {16, 26, 36, 21, true}},
      {"32-bit wrap read back as signed",
       {100, 50, 60, 70, 4, 0},
       {payload_kind::program, 10, 0x7ffffff0u},
       {10, -40, -30, 0x7ffffffa, true}},
  };
  for (const rebase_case& c : cases) {
    SCOPED_TRACE(c.name);
    effective_offsets got = rebase_offsets(c.config, c.where);
    EXPECT_EQ(got.image_offset, c.expected.image_offset);
    EXPECT_EQ(got.startup_offset, c.expected.startup_offset);
    EXPECT_EQ(got.tail_offset, c.expected.tail_offset);
    EXPECT_EQ(got.tail_end, c.expected.tail_end);
    EXPECT_EQ(got.rewrite_offsets, c.expected.rewrite_offsets);
  }
}

TEST(PayloadFault, RefusesOnlyWhatCannotBeLaunchedFrom) {
  struct fault_case {
    std::string name;
    starter_config config;
    payload_location where;
    bool refused;
  };
  const payload_location prog{payload_kind::program, 14648, 37375411};
  const payload_location none{payload_kind::none, 0, 0};
  // The limit is exact: 0x7fffff00 + 0x100 is 2^31 and refused, one byte less is accepted. A tail
  // may be empty but not negative in length. The stored argument count, the fifth config value,
  // matters only for a program section, where 3 is too few and 4 is enough. The last two cases
  // differ only in kind: both give a startup offset of -40, which is refused only where offsets
  // are rewritten.
  const std::vector<fault_case> cases = {
      {"the game's", game_config, prog, false},
      {"section reaching 2^31", game_config, {payload_kind::program, 0x7fffff00, 0x100}, true},
      {"section ending at 2^31 - 1",
       {100, 110, 120, 130, 4, 0},
       {payload_kind::program, 0x7fffff00, 0xff},
       false},
      {"section starting beyond 2^31",
       game_config,
       {payload_kind::command_line, 1ull << 32, 1},
       true},
      {"tail end below tail", {100, 110, 120, 119, 4, 0}, none, true},
      {"empty tail", {100, 110, 120, 120, 4, 0}, none, false},
      {"program section with three stored arguments",
       {100, 110, 120, 130, 3, 0},
       {payload_kind::program, 100, 30},
       true},
      {"command-line section with none",
       {100, 110, 120, 130, 0, 0},
       {payload_kind::command_line, 100, 30},
       false},
      {"no section, with three", {100, 110, 120, 130, 3, 0}, none, false},
      {"rewritten offset negative", {100, 50, 60, 70, 4, 0}, {payload_kind::program, 10, 60}, true},
      {"negative offset not rewritten",
       {100, 50, 60, 70, 4, 0},
       {payload_kind::command_line, 10, 60},
       false},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null result means accepted; otherwise it is the text of the reason, shown when the
    // expectation fails.
    const char* fault = payload_fault(c.config, c.where, rebase_offsets(c.config, c.where));
    EXPECT_EQ(fault != nullptr, c.refused) << (fault ? fault : "accepted");
  }
}

}  // namespace
}  // namespace starter
