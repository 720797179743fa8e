// velm-pack as a program: the layout of what it writes, the exact use the
// game's build makes of it, and its refusals.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "starter/field_layout.hpp"
#include "tests/starter/blackbox.hpp"
#include "tests/starter/elf_edit.hpp"

namespace velm_test {
namespace {

using namespace std::string_literals;

// Gives a test its own folder with small inputs and runs the packer there; the other methods build
// arguments and cut the blocks and the command tail out of what was written.
class Pack : public ::testing::Test {
 protected:
  temp_dir dir;
  // Built from dir, so it must stay declared after it: members are initialised in the order of
  // declaration.
  fs::path out = dir / "out";

  // The two lengths differ, 4 and 2 bytes, so a test that expects offsets s, s + 4 and s + 6
  // notices if the parts are swapped.
  void SetUp() override {
    write_text(dir / "declarations", "DECL");
    write_text(dir / "startup", "SU");
  }

  // The program runs in dir, so tests can name inputs relatively, as in "declarations" or
  // "not-elf".
  run_result pack_with(const std::vector<std::string>& args) {
    run_request request{pack_program(), {"velm-pack"}, dir.path(), {}, false};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    return run(request);
  }

  // The order matters: FieldsFilledToTheirLastByte replaces the runtime through index 5. Further
  // options can be appended, as there is no "--" yet.
  std::vector<std::string> basic_args() const {
    return {"-o", out.string(), "--starter", starter_program().string(), "--runtime", "rt"};
  }

  // The bytes of a block in the output.
  std::string block(const bytes& content, const char* marker, std::size_t size) const {
    std::size_t at = block_at(content, marker);
    return std::string(content.begin() + static_cast<long>(at),
                       content.begin() + static_cast<long>(at + size));
  }

  // Finds the command tail through two offsets stored in the configuration block. They count from
  // the start of the file, not of the payload.
  std::string tail_of(const bytes& content) const {
    std::size_t config = block_at(content, VELM_CONFIG_MARKER);
    std::size_t tail = get_u32(content, config + starter::config_tail_offset_at);
    std::size_t end = get_u32(content, config + starter::config_tail_end_at);
    return std::string(content.begin() + static_cast<long>(tail),
                       content.begin() + static_cast<long>(end));
  }
};

// The value as four bytes, lowest first, whatever the host's order: 1038 is 0x40e and gives 0e 04
// 00 00.
std::string le32(std::uint32_t value) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) {
    text[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  }
  return text;
}

// The value must not be longer than size: the subtraction is unsigned and would wrap round, and
// the string constructor would throw.
std::string padded(const std::string& value, std::size_t size) {
  return value + std::string(size - value.size(), '\0');
}

TEST_F(Pack, WritesFieldBlocksAndPayloadSectionLast) {
  std::vector<std::string> args = basic_args();
  // Only the first "--" ends the options. The second is an argument to store, which is why the
  // tail below ends in "-U" and "--".
  for (const char* arg : {"--lib", "lib", "--config-dir", "etc", "--collects", "a", "--collects",
                          "/b", "--x11", "--declarations", "declarations", "--startup", "startup",
                          "--type-tag", "t4g5", "--", "-U", "--"}) {
    args.emplace_back(arg);
  }
  run_result result = pack_with(args);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  bytes content = read_file(out);
  Elf64_Ehdr header = elf_header(content);
  std::vector<Elf64_Shdr> sections = section_headers(content);
  const Elf64_Shdr& payload = sections.back();
  EXPECT_EQ(section_name(content, payload), ".velmprog");
  EXPECT_EQ(payload.sh_type, static_cast<Elf64_Word>(SHT_PROGBITS));
  EXPECT_EQ(payload.sh_flags, 0u);
  EXPECT_EQ(payload.sh_addr, 0u);
  EXPECT_EQ(payload.sh_addralign, 1u);
  EXPECT_EQ(payload.sh_offset, header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr))
      << "the payload follows the section-header table directly";
  EXPECT_EQ(payload.sh_offset + payload.sh_size, content.size()) << "and ends the file";

  // The payload is 4 bytes of declarations, 2 of startup, then the command tail at s + 6. With s
  // at 1000 the offsets are 1000, 1004 and 1006.
  std::uint32_t s = static_cast<std::uint32_t>(payload.sh_offset);
  EXPECT_EQ(std::string(content.begin() + s, content.begin() + s + 6), "DECLSU");
  // Runtime, lib, then the stored arguments, each ended by a NUL; the offsets are decimal text
  // here but binary in the configuration block. The s suffix keeps the characters behind the first
  // NUL.
  EXPECT_EQ(tail_of(content), "rt\0lib\0-k\0"s + std::to_string(s) + '\0' + std::to_string(s + 4) +
                                  '\0' + std::to_string(s + 6) + "\0-U\0--\0"s);
  // Offsets of the declarations, the startup, the tail and its end, then the count of stored
  // arguments and the X11 flag. The count is 6: "-k", three offsets, "-U" and "--"; the runtime
  // and lib are not counted.
  EXPECT_EQ(block(content, VELM_CONFIG_MARKER, starter::config_block_size),
            "cOnFiG:!" + le32(s) + le32(s + 4) + le32(s + 6) +
                le32(static_cast<std::uint32_t>(content.size())) + le32(6) + le32(1) + "***\0"s);
  EXPECT_EQ(block(content, VELM_CONFIG_DIR_MARKER, starter::config_dir_block_size),
            VELM_CONFIG_DIR_MARKER + padded("etc", starter::config_dir_area_size + 1));
  // Each directory ends in a NUL and an empty one ends the list, here supplied by the padding.
  EXPECT_EQ(block(content, VELM_COLLECTS_MARKER, starter::collects_block_size),
            VELM_COLLECTS_MARKER + padded("a\0/b\0"s, starter::collects_area_size + 1));
  EXPECT_EQ(block(content, VELM_TYPE_TAG_MARKER, starter::type_tag_block_size),
            VELM_TYPE_TAG_MARKER "t4g5"s + '\0');

  struct stat info;
  ASSERT_EQ(stat(out.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u) << "the output is executable";
}

// Everything the system loads is the Starter's, byte for byte, apart from
// the field blocks and where the section headers are; and the ELF tools still read the whole file
// cleanly.
TEST_F(Pack, KeepsTheStarterAsItWasApartFromItsBlocks) {
  run_result result = pack_with(basic_args());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  bytes starter = read_file(starter_program());
  bytes packed = read_file(out);
  for (const char* marker :
       {VELM_CONFIG_MARKER, VELM_CONFIG_DIR_MARKER, VELM_COLLECTS_MARKER, VELM_TYPE_TAG_MARKER}) {
    EXPECT_EQ(block_at(starter, marker), block_at(packed, marker));
  }
  std::vector<std::pair<std::size_t, std::size_t>> blocks = {
      {block_at(packed, VELM_CONFIG_MARKER), starter::config_block_size},
      {block_at(packed, VELM_CONFIG_DIR_MARKER), starter::config_dir_block_size},
      {block_at(packed, VELM_COLLECTS_MARKER), starter::collects_block_size},
      {block_at(packed, VELM_TYPE_TAG_MARKER), starter::type_tag_block_size}};
  // And the two header fields that place the section headers.
  blocks.emplace_back(offsetof(Elf64_Ehdr, e_shoff), sizeof(Elf64_Off));
  blocks.emplace_back(offsetof(Elf64_Ehdr, e_shnum), sizeof(Elf64_Half));
  // Zeroing the same ranges in both copies leaves any other difference to show up when the
  // segments are compared. It relies on the markers not having moved, as checked above.
  for (auto [at, size] : blocks) {
    std::fill(starter.begin() + static_cast<long>(at),
              starter.begin() + static_cast<long>(at + size), 0);
    std::fill(packed.begin() + static_cast<long>(at), packed.begin() + static_cast<long>(at + size),
              0);
  }
  // Can be read after the blanking because neither e_phoff nor e_phnum is among the zeroed fields.
  Elf64_Ehdr header = elf_header(starter);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, starter.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    // Stops before std::equal could read past the end of packed. The size is p_filesz, since
    // memory beyond it has no bytes in the file.
    ASSERT_LE(segment.p_offset + segment.p_filesz, packed.size());
    EXPECT_TRUE(std::equal(starter.begin() + static_cast<long>(segment.p_offset),
                           starter.begin() + static_cast<long>(segment.p_offset + segment.p_filesz),
                           packed.begin() + static_cast<long>(segment.p_offset)))
        << "segment " << i;
  }

  // readelf reports damaged tables as warnings on standard error, so its empty err counts as much
  // as its status.
  run_result readelf =
      run(run_request{READELF_PATH, {"readelf", "-S", "-l", "-W", out.string()}, {}, {}, false});
  EXPECT_EQ(readelf.exit_status, 0);
  EXPECT_EQ(readelf.err, "");
  EXPECT_NE(readelf.out.find(".velmprog"), std::string::npos);
}

// The way the game's build packs: stored arguments "-k", the three offsets,
// then exactly what follows the first "--".
TEST_F(Pack, GamesBuildUse) {
  run_result result = pack_with({"-o", out.string(), "--starter", starter_program().string(),
                                 "--runtime", "velmok", "--config-dir", "etc", "--declarations",
                                 "declarations", "--startup", "startup", "--", "-U", "--"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  bytes content = read_file(out);
  std::uint32_t s = static_cast<std::uint32_t>(section_headers(content).back().sh_offset);
  // Without --lib an empty string keeps its place, so the runtime is followed by two NULs before
  // "-k".
  EXPECT_EQ(tail_of(content), "velmok\0\0-k\0"s + std::to_string(s) + '\0' + std::to_string(s + 4) +
                                  '\0' + std::to_string(s + 6) + "\0-U\0--\0"s);
  // The count starts at byte 24, behind the 8 bytes of "cOnFiG:!" and four offsets of 4 bytes. The
  // X11 flag is the next 4.
  std::string config = block(content, VELM_CONFIG_MARKER, starter::config_block_size);
  EXPECT_EQ(config.substr(24, 8), le32(6) + le32(0)) << "six stored arguments, no X11";
  EXPECT_EQ(block(content, VELM_COLLECTS_MARKER, starter::collects_block_size),
            VELM_COLLECTS_MARKER + std::string(starter::collects_area_size + 1, '\0'))
      << "one empty collects directory";
  EXPECT_EQ(block(content, VELM_TYPE_TAG_MARKER, starter::type_tag_block_size),
            VELM_TYPE_TAG_MARKER "ezi3"s + '\0');
}

// With --section cmdl neither "-k" nor the offsets are stored, even though declarations are given.
// The count is 2, for "x" and the empty argument, which shows in the tail as a lone NUL.
TEST_F(Pack, CommandLineSectionStoresExactlyTheArguments) {
  std::vector<std::string> args = basic_args();
  for (const char* arg : {"--section", "cmdl", "--declarations", "declarations", "--", "x", ""}) {
    args.emplace_back(arg);
  }
  run_result result = pack_with(args);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  bytes content = read_file(out);
  EXPECT_EQ(section_name(content, section_headers(content).back()), ".velmcmdl");
  EXPECT_EQ(tail_of(content), "rt\0\0x\0\0"s);
  std::string config = block(content, VELM_CONFIG_MARKER, starter::config_block_size);
  EXPECT_EQ(config.substr(24, 4), le32(2));
}

TEST_F(Pack, FieldsFilledToTheirLastByte) {
  // The longest values that fit: the configuration directory with its NUL
  // fills its area, and so do the collects with theirs and the ending one.
  std::string longest_dir(starter::config_dir_area_size - 1, 'c');
  // The leading slash makes the path absolute, so the started program reports it as given; first
  // stays relative and comes back under dir, the folder of the output.
  longest_dir[0] = '/';
  std::string first(600, 'a');
  // Both names with their NULs and the ending NUL: 601 + (area - 603) + 1 + 1 is exactly the area.
  std::string second(starter::collects_area_size - 600 - 3, 'b');
  second[0] = '/';
  std::vector<std::string> args = basic_args();
  // The Starter will really start this program, and what it prints shows the arguments it was
  // given.
  args[5] = fake_runtime_program().string();
  for (const std::string& arg :
       {"--config-dir"s, longest_dir, "--collects"s, first, "--collects"s, second}) {
    args.push_back(arg);
  }
  run_result result = pack_with(args);
  ASSERT_EQ(result.exit_status, 0) << result.err;

  run_result started = run(run_request{out, {out.string()}, {}, {}, false});
  // Ends at "-k" and is compared as a prefix, because the offsets that follow depend on the size
  // of the Starter.
  std::string expected_start =
      lines({out.string(), "-X", (dir / first).string(), "-S", second, "-G", longest_dir, "-k"});
  EXPECT_EQ(started.out.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(started.exit_status, 0);
}

TEST_F(Pack, Help) {
  run_result result = pack_with({"--help"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  for (const char* option :
       {"usage: velm-pack", "-o OUT", "--starter", "--runtime", "--lib", "--config-dir",
        "--collects", "--x11", "--section prog|cmdl", "--declarations", "--startup", "-- ARG"}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
}

TEST_F(Pack, RefusesBadInputAndLeavesTheOutputAlone) {
  // Inputs to refuse, made once.
  write_text(dir / "not-elf", "just text");
  bytes starter = read_file(starter_program());
  bytes doubled = starter;
  // Overwriting 7 bytes of a 17-byte string already in the Starter adds a second marker without
  // moving anything, so the file stays a readable ELF and the repeated marker is what gets
  // refused.
  std::size_t spare = find_string(doubled, "-selectionTimeout");
  std::memcpy(doubled.data() + spare, VELM_CONFIG_MARKER, std::strlen(VELM_CONFIG_MARKER));
  write_file(dir / "doubled-marker", doubled);
  ASSERT_EQ(pack_with({"-o", (dir / "packed").string(), "--starter", starter_program().string(),
                       "--runtime", "rt"})
                .exit_status,
            0);
  {
    // Large, but sparse: it takes no room on the disk.
    std::ofstream touch(dir / "huge");
  }
  // The startup alone uses up the 2147483648 bytes, so whatever comes before it pushes the payload
  // past them. The ull matters: 2^31 does not fit in a 32-bit int.
  fs::resize_file(dir / "huge", 1ull << 31);

  struct refusal_case {
    std::string name;
    std::vector<std::string> args;  // behind -o OUT
    std::string says;
  };
  const std::string s = starter_program().string();
  // The lengths are worked out from the fields: 1031 is one more than the 1030 allowed, and the
  // collects take 600 + 1 + 435 + 1 + 1 = 1038 bytes with their NULs.
  const std::vector<refusal_case> cases = {
      {"no starter", {"--runtime", "rt"}, "no Starter given"},
      {"no runtime", {"--starter", s}, "no runtime given"},
      {"empty runtime", {"--starter", s, "--runtime", ""}, "the runtime path is empty"},
      {"option without its value", {"--starter", s, "--runtime"}, "--runtime needs a value"},
      {"unknown option",
       {"--starter", s, "--runtime", "rt", "--colects", "x"},
       "unknown argument \"--colects\""},
      {"stray argument", {"--starter", s, "--runtime", "rt", "x"}, "unknown argument \"x\""},
      {"bad section",
       {"--starter", s, "--runtime", "rt", "--section", "program"},
       "--section takes prog or cmdl"},
      {"missing starter file",
       {"--starter", "missing", "--runtime", "rt"},
       "cannot read the Starter missing"},
      {"not an ELF file",
       {"--starter", "not-elf", "--runtime", "rt"},
       "not-elf is not an unconfigured Starter: it is not an ELF file"},
      {"another program",
       {"--starter", fake_runtime_program().string(), "--runtime", "rt"},
       "appears 0 times"},
      {"a marker twice",
       {"--starter", "doubled-marker", "--runtime", "rt"},
       "the marker \"cOnFiG:\" appears 2 times"},
      {"already packed",
       {"--starter", "packed", "--runtime", "rt"},
       "packed is not an unconfigured Starter"},
      {"configuration directory too long",
       {"--starter", s, "--runtime", "rt", "--config-dir", std::string(1031, 'c')},
       "the configuration directory is 1031 bytes long; its field holds at most 1030"},
      {"collects too long",
       {"--starter", s, "--runtime", "rt", "--collects", std::string(600, 'a'), "--collects",
        std::string(435, 'b')},
       "the collects directories take 1038 bytes"},
      {"empty collects after the first",
       {"--starter", s, "--runtime", "rt", "--collects", "a", "--collects", ""},
       "an empty --collects directory can only come first"},
      {"type tag not four characters",
       {"--starter", s, "--runtime", "rt", "--type-tag", "abc"},
       "the type tag must be exactly 4 characters"},
      {"missing declarations",
       {"--starter", s, "--runtime", "rt", "--declarations", "none"},
       "cannot read the module declarations none"},
      {"declarations a folder",
       {"--starter", s, "--runtime", "rt", "--declarations", "."},
       "is not a regular file"},
      {"payload past 2^31 bytes",
       {"--starter", s, "--runtime", "rt", "--startup", "huge"},
       "past the 2^31 bytes"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(out, "previous");
    std::vector<std::string> args = {"-o", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result result = pack_with(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err.rfind("velm-pack: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    // The first newline must be the last character. For empty text both sides would be npos, so it
    // is the prefix check above that rules silence out.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
    bytes left = read_file(out);
    EXPECT_EQ(std::string(left.begin(), left.end()), "previous");
  }
  // Nothing half-written is left beside the output.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    // This also covers the successful run that made packed.
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
  }
}

TEST_F(Pack, ReplacesAnExistingOutputWhole) {
  write_text(out, "previous");
  ASSERT_EQ(pack_with(basic_args()).exit_status, 0);
  bytes content = read_file(out);
  // Nothing here passes --section, so this is also the default name; the text "previous" could not
  // yield a section table.
  EXPECT_EQ(section_name(content, section_headers(content).back()), ".velmprog");
}

}  // namespace
}  // namespace velm_test
