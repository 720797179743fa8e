// The program image readers on byte buffers: CRC-32, the module declarations,
// the start-up forms, the two read together, and the ELF checks.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>

#include "runtime/crc32.hpp"
#include "runtime/elf_module.hpp"
#include "runtime/image_writer.hpp"
#include "runtime/program_image.hpp"
#include "tests/runtime/support.hpp"

using namespace velmok;
using runtime_test::embedded;
using runtime_test::embedded_bytes;
using runtime_test::external;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Overwrites four bytes in place, lowest byte first: 300, which is 0x12C, becomes 2C 01 00 00. The
// buffer must already reach at + 4, because nothing is appended or checked.
void put_u32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// The same byte order over eight bytes, used for sizes and offsets in the declarations and for
// 64-bit ELF header fields.
void put_u64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Field positions in the declarations region.
constexpr size_t entry_at(size_t i) { return declarations_header_size + i * module_entry_size; }
// An entry opens with its name field of 32 bytes, which is why the next field starts at 32. The
// index counts modules in the order they were declared, not the order they are loaded.
constexpr size_t name_at(size_t i) { return entry_at(i); }
constexpr size_t offset_at(size_t i) { return entry_at(i) + 32; }
constexpr size_t size_at(size_t i) { return entry_at(i) + 40; }
constexpr size_t crc_at(size_t i) { return entry_at(i) + 48; }
constexpr size_t flags_at(size_t i) { return entry_at(i) + 52; }
constexpr size_t reserved_at(size_t i) { return entry_at(i) + 56; }

// Three modules whose bytes are only checked for their checksums here.
Bytes sample_declarations() {
  // The tests below count on this order: entry 0 is embedded, entry 1 is external and has no
  // contents, and entry 2 holds the last bytes of the region. Damage aimed at "the last byte"
  // therefore lands in beta.
  return build_declarations({embedded_bytes("alpha", text_bytes("first module's bytes")),
                             external("gamma"),
                             embedded_bytes("beta", text_bytes("the second embedded module"))});
}

std::string sample_forms() {
  return build_startup_forms({"alpha", "gamma", "beta"}, "beta", "fixture_main");
}

// Runs the reader and keeps only the verdict. `why` receives the error text when the caller asks
// for it, and the decoded modules are thrown away.
bool declarations_ok(const Bytes& b, std::string* why = nullptr) {
  std::vector<module_decl> modules;
  image_error err;
  bool ok = read_declarations(b.data(), b.size(), modules, err);
  if (why) *why = err.text;
  return ok;
}

// The counterpart for the start-up forms; the string's characters are handed over as raw bytes
// together with their length.
bool forms_ok(const std::string& s, std::string* why = nullptr) {
  startup_forms forms;
  image_error err;
  bool ok = read_startup_forms(reinterpret_cast<const uint8_t*>(s.data()), s.size(), forms, err);
  if (why) *why = err.text;
  return ok;
}

// A slow CRC-32 to hold the real one against. It works one bit at a time from the lowest, so the
// register shifts right and takes the polynomial in its reversed form whenever a 1 falls out. The
// register starts as all ones and is inverted at the end, so zero bytes of input give 0.
uint32_t bitwise_crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

}  // namespace

TEST(Crc32, MatchesTheCheckValueAndABitwiseReference) {
  const char* check = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
  // A fixed seed gives the same 200 bytes on each run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  Bytes data(200);
  for (auto& b : data) b = uint8_t(rng());
  // Every length from 0 to 200 is tried, which covers empty input and whatever odd tail a faster
  // implementation would have to handle separately.
  for (size_t n = 0; n <= data.size(); ++n) {
    ASSERT_EQ(crc32(data.data(), n), bitwise_crc32(data.data(), n)) << "length " << n;
    // For n = 200 the pieces are 66 and 134 bytes. Below 3 the first piece is empty, so continuing
    // from the checksum of nothing is covered as well.
    size_t cut = n / 3;  // continuing over two pieces gives the checksum of the whole
    ASSERT_EQ(crc32_update(crc32(data.data(), cut), data.data() + cut, n - cut),
              crc32(data.data(), n));
  }
}

TEST(Declarations, ReadBackWhatTheWriterWrote) {
  Bytes region = sample_declarations();
  std::vector<module_decl> modules;
  image_error err;
  ASSERT_TRUE(read_declarations(region.data(), region.size(), modules, err)) << err.text;
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].name, "alpha");
  EXPECT_FALSE(modules[0].external);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(modules[0].data), modules[0].size),
            "first module's bytes");
  EXPECT_EQ(modules[1].name, "gamma");
  EXPECT_TRUE(modules[1].external);
  // An external module is only named: it takes part in the load order but brings no bytes.
  EXPECT_EQ(modules[1].size, 0u);
  EXPECT_EQ(modules[2].name, "beta");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(modules[2].data), modules[2].size),
            "the second embedded module");
  // Offsets are relative to the region: the blobs point into this buffer.
  EXPECT_GE(modules[2].data, region.data());
  // Beta was written last, so its end must be the region's end, with nothing left over.
  EXPECT_EQ(modules[2].data + modules[2].size, region.data() + region.size());
}

TEST(Declarations, EachFaultIsNamed) {
  // One way to spoil a good region. `damage` edits the bytes in place, and `message` is the part
  // of the error text that must appear.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    bool reseal;  // rewrite the header checksum, so the damage itself is what is found
    const char* message;
  };
  // Rows without resealing are of three kinds: faults reported ahead of the header checksum, such
  // as the magic or the module count; the checksum mismatch itself; and a changed module byte,
  // which the module's own checksum catches. A count of 300 is over the limit, while 200 passes
  // the limit but its table does not fit in this small region.
  const Case cases[] = {
      {"bad magic", [](Bytes& b) { b[0] = 'W'; }, false, "bad magic"},
      {"newer version", [](Bytes& b) { put_u32(b, 8, 2); }, false, "version 2 is not supported"},
      {"size field disagrees", [](Bytes& b) { put_u64(b, 16, b.size() + 1); }, false,
       "the header gives"},
      {"no modules", [](Bytes& b) { put_u32(b, 12, 0); }, false, "module count 0 is outside"},
      {"too many modules", [](Bytes& b) { put_u32(b, 12, 300); }, false,
       "module count 300 is outside"},
      {"table past the end", [](Bytes& b) { put_u32(b, 12, 200); }, false, "does not fit"},
      {"table byte changed", [](Bytes& b) { b[name_at(1)] = 'G'; }, false,
       "header checksum mismatch"},
      {"header flags", [](Bytes& b) { put_u32(b, 24, 1); }, true, "unknown header flags"},
      {"name with a slash", [](Bytes& b) { b[name_at(0) + 2] = '/'; }, true,
       "entry 0: invalid module name"},
      {"empty name", [](Bytes& b) { std::memset(&b[name_at(2)], 0, 32); }, true,
       "entry 2: invalid module name"},
      {"garbage after the name", [](Bytes& b) { b[name_at(0) + 20] = 'x'; }, true,
       "entry 0: malformed name field"},
      {"name declared twice", [](Bytes& b) { std::memcpy(&b[name_at(2)], "alpha", 5); }, true,
       "'alpha' is declared twice"},
      {"unknown entry flag", [](Bytes& b) { put_u32(b, flags_at(0), 4); }, true, "unknown flags"},
      {"reserved bits", [](Bytes& b) { put_u64(b, reserved_at(2), 1); }, true, "unknown flags"},
      {"named module with contents", [](Bytes& b) { put_u64(b, size_at(1), 3); }, true,
       "marked not embedded"},
      {"embedded but empty", [](Bytes& b) { put_u64(b, size_at(0), 0); }, true,
       "'alpha' is embedded but empty"},
      {"gap before a module", [](Bytes& b) { put_u64(b, offset_at(2), b.size() - 3); }, true,
       "'beta' starts at offset"},
      {"module past the end", [](Bytes& b) { put_u64(b, size_at(2), 1000); }, true,
       "runs past the region's end"},
      {"bytes after the last module",
       [](Bytes& b) {
         // The size field has to grow with the buffer, or the disagreement between the two would
         // be reported before the stray byte.
         b.push_back(0);
         put_u64(b, 16, b.size());
       },
       true, "1 bytes after the last module"},
      {"module byte changed", [](Bytes& b) { b[b.size() - 1] ^= 0x20; }, false,
       "module 'beta': checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh region, so damage never carries over to the next.
    Bytes region = sample_declarations();
    c.damage(region);
    // Resealing must follow the damage: the checksum then agrees with the altered header and
    // table, and the reader goes on to the check this row is about.
    if (c.reseal) reseal_declarations(region);
    std::string why;
    EXPECT_FALSE(declarations_ok(region, &why));
    EXPECT_NE(why.find(c.message), std::string::npos) << why;
    // The error must stay on a single line.
    EXPECT_EQ(why.find('\n'), std::string::npos);
  }
}

// Checks that no byte of the region goes unguarded, the unused parts of name fields and the
// reserved fields included.
TEST(Declarations, EveryChangedOrMissingByteIsRejected) {
  const Bytes good = sample_declarations();
  ASSERT_TRUE(declarations_ok(good));
  for (size_t i = 0; i < good.size(); ++i)
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes b = good;
      // XOR with a nonzero value always changes the byte. The three masks flip the lowest bit, the
      // highest bit and all eight.
      b[i] ^= flip;
      ASSERT_FALSE(declarations_ok(b)) << "byte " << i << " xor " << int(flip);
    }
  for (size_t n = 0; n < good.size(); ++n) {
    // The copy holds exactly n bytes, from none at all up to one short of the whole.
    Bytes b(good.begin(), good.begin() + long(n));
    ASSERT_FALSE(declarations_ok(b)) << "cut to " << n;
  }
}

TEST(startup_forms, ReadBackWhatTheWriterWrote) {
  std::string s = sample_forms();
  // The 13 characters left out are the checksum line: "end ", eight hex digits and a newline. The
  // checksum's value is not spelled out here, but reading the text back below depends on it.
  EXPECT_EQ(s.substr(0, s.size() - 13),
            "velm-startup 1\nload alpha\nload gamma\nload beta\nmain beta\nentry fixture_main\n");
  startup_forms forms;
  image_error err;
  ASSERT_TRUE(read_startup_forms(reinterpret_cast<const uint8_t*>(s.data()), s.size(), forms, err))
      << err.text;
  EXPECT_EQ(forms.load_order, (std::vector<std::string>{"alpha", "gamma", "beta"}));
  EXPECT_EQ(forms.main_module, "beta");
  EXPECT_EQ(forms.entry, "fixture_main");
}

TEST(startup_forms, TheGamesFormsAreTheDocumentedText) {
  // The checksum line was computed independently of this code.
  EXPECT_EQ(
      build_startup_forms({"imagekit", "worldloop", "random", "abilities", "constants", "main"},
                          "main", "gapbird_main"),
      "velm-startup 1\nload imagekit\nload worldloop\nload random\nload abilities\nload constants\n"
      "load main\nmain main\nentry gapbird_main\nend 10032aa6\n");
}

TEST(startup_forms, EachFaultIsNamed) {
  // `region` is the complete text given to the reader, so a row decides for itself whether it ends
  // in a valid checksum line.
  struct Case {
    const char* what;
    std::string region;
    const char* message;
  };
  // Adds a matching checksum line to the body, so that a row fails for its own fault and not for a
  // checksum mismatch.
  auto sealed = [](const std::string& body) { return seal_startup_forms(body); };
  const std::string head = "velm-startup 1\n";
  const Case cases[] = {
      {"empty", "", "bad magic"},
      {"bad magic", sealed("velm-startuq 1\nload a\nmain a\nentry f\n"), "bad magic"},
      {"newer version", sealed("velm-startup 2\nload a\nmain a\nentry f\n"),
       "version 2 is not supported"},
      {"version not a number", sealed("velm-startup x\nload a\nmain a\nentry f\n"),
       "malformed version"},
      {"no final newline",
       [&] {
         std::string s = sealed(head + "load a\nmain a\nentry f\n");
         // Removes only the newline that ends the checksum line; the text before it stays
         // correctly sealed.
         s.pop_back();
         return s;
       }(),
       "does not end with a newline"},
      {"no checksum line", head + "load a\nmain a\nentry f\n", "not 'end' with a checksum"},
      {"checksum in capitals", head + "load a\nmain a\nentry f\nend ABCDEF01\n",
       "not 'end' with a checksum"},
      {"changed after sealing",
       [&] {
         std::string s = sealed(head + "load a\nmain a\nentry f\n");
         // The version line takes 15 characters and "load " another 5, so index 20 is the module
         // name. The form is still well formed afterwards, and the old checksum is what gives the
         // change away.
         s[20] = 'b';
         return s;
       }(),
       "checksum mismatch"},
      {"no forms", sealed(head), "line 2: expected 'load'"},
      {"unknown form", sealed(head + "lode a\nmain a\nentry f\n"), "line 2: expected 'load'"},
      {"no main", sealed(head + "load a\nentry f\n"), "line 3: expected 'main'"},
      {"no entry", sealed(head + "load a\nmain a\n"), "line 4: expected 'entry'"},
      {"main twice", sealed(head + "load a\nmain a\nmain a\nentry f\n"),
       "line 4: expected 'entry'"},
      {"a form after entry", sealed(head + "load a\nmain a\nentry f\nload b\n"),
       "line 5: expected 'end'"},
      {"load after main", sealed(head + "load a\nmain a\nload b\nentry f\n"),
       "line 4: expected 'entry'"},
      {"loaded twice", sealed(head + "load a\nload b\nload a\nmain a\nentry f\n"),
       "'a' is loaded twice"},
      {"form without argument", sealed(head + "load\nmain a\nentry f\n"), "line 2 has no argument"},
      {"two spaces", sealed(head + "load  a\nmain a\nentry f\n"), "line 2: invalid module name"},
      {"trailing space", sealed(head + "load a \nmain a\nentry f\n"),
       "line 2: invalid module name"},
      {"carriage return", sealed(head + "load a\r\nmain a\nentry f\n"),
       "line 2: invalid module name"},
      {"path as a name", sealed(head + "load ../a\nmain a\nentry f\n"),
       "line 2: invalid module name"},
      {"bad main name", sealed(head + "load a\nmain a.so\nentry f\n"),
       "line 3: invalid module name"},
      {"entry not an identifier", sealed(head + "load a\nmain a\nentry 9f\n"),
       "line 4: invalid entry symbol"},
      {"overlong line", sealed(head + "load " + std::string(200, 'a') + "\nmain a\nentry f\n"),
       "line 2 is not a line of at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_FALSE(forms_ok(c.region, &why));
    EXPECT_NE(why.find(c.message), std::string::npos) << why;
  }
}

TEST(startup_forms, EveryChangedOrMissingByteIsRejected) {
  const std::string good = sample_forms();
  ASSERT_TRUE(forms_ok(good));
  // The mask 0x20 switches the case of a letter, so it also turns hex digits a to f of the
  // checksum into capitals, which must be refused too.
  for (size_t i = 0; i < good.size(); ++i)
    for (uint8_t flip : {0x01, 0x20, 0x80}) {
      std::string s = good;
      // The byte is widened as unsigned, since plain char may be signed, and the int that XOR
      // yields is narrowed again.
      s[i] = char(uint8_t(s[i]) ^ flip);
      ASSERT_FALSE(forms_ok(s)) << "byte " << i << " xor " << int(flip);
    }
  for (size_t n = 0; n < good.size(); ++n)
    ASSERT_FALSE(forms_ok(good.substr(0, n))) << "cut to " << n;
}

namespace {

// What came of reading both regions together: the verdict, the error text and the decoded image.
struct Read {
  bool ok;
  std::string why;
  program_image image;
};

// Feeds the declarations and the forms to the combined reader, which must also find that the two
// agree with each other.
Read read_image(const Bytes& decl, const std::string& forms) {
  Read r;
  image_error err;
  r.ok =
      read_program_image(decl.data(), decl.size(), reinterpret_cast<const uint8_t*>(forms.data()),
                         forms.size(), r.image, err);
  r.why = err.text;
  return r;
}

// Takes the file by value, so the caller's bytes stay intact for other rows. The 16-bit value goes
// in low byte first; at offset 16 an ELF header keeps the file type and at 18 the machine.
Bytes with_elf_header_field(Bytes b, size_t at, uint16_t value) {
  b[at] = uint8_t(value);
  b[at + 1] = uint8_t(value >> 8);
  return b;
}

// Where the last segment of an ELF file ends: the shortest cut that keeps
// every segment whole.
size_t segments_end(const Bytes& b) {
  Elf64_Ehdr h;
  // Copied out instead of cast, because bytes in a vector carry no promise of the alignment the
  // struct needs. The headers are followed without bounds checks, so `b` must be a complete ELF
  // file.
  std::memcpy(&h, b.data(), sizeof h);
  size_t end = 0;
  for (size_t i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr p;
    std::memcpy(&p, b.data() + h.e_phoff + i * sizeof p, sizeof p);
    // Segments need not be listed by where they end, so the largest end is kept. It uses p_filesz,
    // as memory beyond that size takes no room in the file.
    end = std::max<size_t>(end, p.p_offset + p.p_filesz);
  }
  return end;
}

}  // namespace

TEST(program_image, ModulesComeInTheOrderOfTheForms) {
  // Declared as beta, gamma, alpha but loaded as alpha, gamma, beta, so a reader that kept the
  // declared order would be found out.
  Bytes decl = build_declarations({embedded("beta", runtime_test::beta_path()), external("gamma"),
                                   embedded("alpha", runtime_test::alpha_path())});
  Read r =
      read_image(decl, build_startup_forms({"alpha", "gamma", "beta"}, "beta", "fixture_main"));
  ASSERT_TRUE(r.ok) << r.why;
  ASSERT_EQ(r.image.modules.size(), 3u);
  EXPECT_EQ(r.image.modules[0].name, "alpha");
  EXPECT_EQ(r.image.modules[1].name, "gamma");
  EXPECT_TRUE(r.image.modules[1].external);
  EXPECT_EQ(r.image.modules[2].name, "beta");
  // The index refers to the load order: beta is 2 there, though it was declared first.
  EXPECT_EQ(r.image.main_index, 2u);
  EXPECT_EQ(r.image.entry, "fixture_main");
}

TEST(program_image, ForeignOrDamagedModulesAndMismatchedRegionsAreRejected) {
  const Bytes alpha = runtime_test::read_bytes(runtime_test::alpha_path());
  const Bytes beta = runtime_test::read_bytes(runtime_test::beta_path());
  // A row may replace alpha's bytes, the load order, the main module or the entry name; beta's
  // bytes are the same throughout.
  struct Case {
    const char* what;
    Bytes alpha_bytes;
    std::vector<std::string> order;
    std::string main, entry;
    const char* message;
  };
  const std::vector<std::string> both = {"alpha", "beta"};
  // The first three rows set the forms against the declarations, the next four give alpha
  // unsuitable contents, and the last two ask beta for an entry it does not define. The function
  // fixture_record is defined in alpha and only imported by beta, so its name appearing in beta is
  // not enough.
  const Case cases[] = {
      {"not declared",
       alpha,
       {"alpha", "beta", "delta"},
       "beta",
       "fixture_main",
       "'delta' is loaded but not declared"},
      {"never loaded",
       alpha,
       {"beta"},
       "beta",
       "fixture_main",
       "'alpha' is declared but never loaded"},
      {"main not loaded", alpha, both, "delta", "fixture_main", "main module 'delta' is not among"},
      {"not an ELF", text_bytes("#!/bin/sh\necho hello\n"), both, "beta", "fixture_main",
       "module 'alpha' is not an ELF file"},
      {"executable, not shared", with_elf_header_field(alpha, 16, ET_EXEC), both, "beta",
       "fixture_main", "module 'alpha' is an ELF file but not a shared object"},
      {"another machine", with_elf_header_field(alpha, 18, EM_RISCV), both, "beta", "fixture_main",
       "module 'alpha' is a shared object for another machine"},
      {"cut short", Bytes(alpha.begin(), alpha.begin() + 4096), both, "beta", "fixture_main",
       "module 'alpha' is cut short"},
      {"no such entry", alpha, both, "beta", "fixture_start",
       "main module 'beta' does not define the entry function 'fixture_start'"},
      {"entry only imported by main", alpha, both, "beta", "fixture_record",
       "main module 'beta' does not define the entry function 'fixture_record'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The declarations are built from the altered bytes, so their checksums match and the ELF
    // checks are what must turn the module down.
    Bytes decl =
        build_declarations({embedded_bytes("alpha", c.alpha_bytes), embedded_bytes("beta", beta)});
    Read r = read_image(decl, build_startup_forms(c.order, c.main, c.entry));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.why.find(c.message), std::string::npos) << r.why;
  }
}

// A hit must be a function that the file itself defines: an imported name and a data symbol both
// count as absent.
TEST(ElfModule, FindsOnlyExportedFunctionsByTheirWholeName) {
  const Bytes alpha = runtime_test::read_bytes(runtime_test::alpha_path());
  const Bytes beta = runtime_test::read_bytes(runtime_test::beta_path());
  EXPECT_EQ(elf_find_function(beta.data(), beta.size(), "fixture_main"), symbol_lookup::defined);
  EXPECT_EQ(elf_find_function(alpha.data(), alpha.size(), "fixture_record"),
            symbol_lookup::defined);
  EXPECT_EQ(elf_find_function(beta.data(), beta.size(), "fixture_record"),
            symbol_lookup::absent);  // imported
  EXPECT_EQ(elf_find_function(alpha.data(), alpha.size(), "fixture_order"),
            symbol_lookup::absent);  // data
  // One character too few and one too many: a lookup that compared only a prefix would accept one
  // of these.
  EXPECT_EQ(elf_find_function(beta.data(), beta.size(), "fixture_mai"), symbol_lookup::absent);
  EXPECT_EQ(elf_find_function(beta.data(), beta.size(), "fixture_main2"), symbol_lookup::absent);
}

TEST(ElfModule, CutOrCorruptFilesAreNeverTrusted) {
  const Bytes beta = runtime_test::read_bytes(runtime_test::beta_path());
  image_error err;
  ASSERT_TRUE(elf_check_module(beta.data(), beta.size(), err)) << err.text;
  // Cuts at or beyond this length still hold all that loading needs, so the module check must
  // accept them and refuse shorter ones.
  const size_t needed = segments_end(beta);
  // Makes sure there are bytes after the last segment; otherwise no cut would fall on the accepted
  // side.
  ASSERT_LT(needed, beta.size());
  // Every cut through the headers, the cuts around the last segment's end,
  // and a spread of others.
  std::vector<size_t> cuts = {needed - 1, needed, beta.size() - 1};
  for (size_t n = 0; n < 1024; ++n) cuts.push_back(n);
  // The odd step makes the cuts fall on changing alignments rather than only on tidy boundaries.
  for (size_t n = 1024; n < beta.size(); n += 37) cuts.push_back(n);
  for (size_t n : cuts) {
    Bytes cut(beta.begin(),
              beta.begin() + long(n));  // exactly n bytes, so overreads show under ASan
    // The module check and the symbol lookup differ on purpose: a file cut just after its segments
    // passes the first, while the second answers unknown rather than absent, because it could not
    // look.
    ASSERT_EQ(elf_check_module(cut.data(), cut.size(), err), n >= needed) << "cut to " << n;
    // The section table sits at the end of the file: any cut loses it.
    ASSERT_EQ(elf_find_function(cut.data(), cut.size(), "fixture_main"), symbol_lookup::unknown)
        << "cut to " << n;
  }
  Bytes far = beta;
  // A section table at 2^62 lies far past the end of the file, and the lookup again has to say
  // unknown.
  put_u64(far, offsetof(Elf64_Ehdr, e_shoff), uint64_t(1) << 62);
  EXPECT_EQ(elf_find_function(far.data(), far.size(), "fixture_main"), symbol_lookup::unknown);
  Bytes many = beta;
  // The table now starts inside the file, but only 8 bytes remain and one 64-bit program header
  // takes 56. Checking the start alone would not be enough.
  put_u64(many, offsetof(Elf64_Ehdr, e_phoff), beta.size() - 8);
  EXPECT_FALSE(elf_check_module(many.data(), many.size(), err));
  EXPECT_NE(std::string(err.text).find("no program header table"), std::string::npos) << err.text;
}
