/*
 * Turns the two regions of a program image into one checked list of modules in load order,
 * refusing the image at the first problem and describing it in `err`. The declarations are parsed
 * first, then the start-up forms, each checked for size, magic and version before its checksum,
 * and the two are then matched by name. Lengths are tested before the bytes they cover are read,
 * so the order of the checks matters. Names and the entry symbol are copied out, but module data
 * stays a pointer into the caller's region, which must outlive its use.
 */
#include "runtime/program_image.hpp"

#include <cstring>

#include "runtime/crc32.hpp"
#include "runtime/elf_module.hpp"

namespace velmok {
namespace {

// Assembles a little-endian value byte by byte, so neither the host's byte order nor the alignment
// of `p` matters: bytes 01 02 00 00 give 513. Each byte is widened to unsigned before shifting,
// because shifting a promoted int by 24 could reach the sign bit.
uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t load_u64(const uint8_t* p) {
  return uint64_t(load_u32(p)) | uint64_t(load_u32(p + 4)) << 32;
}

// Spelled-out ranges keep the answer independent of the locale, unlike isalnum.
bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ---- module declarations -------------------------------------------------

struct raw_entry {
  // One table entry as stored. Only the name has been checked when this is filled;
  // check_entry_layout must approve the numbers before `offset` or `size` is used to reach data.
  std::string name;
  uint64_t offset;
  uint64_t size;
  uint32_t checksum;
  uint32_t flags;
  uint64_t reserved;
};

// The name field is the name, then NUL bytes to the end of the field.
bool read_entry_name(const uint8_t* field, size_t index, std::string& name, image_error& err) {
  size_t length = 0;
  while (length < module_name_field && field[length] != 0) ++length;
  // Bytes after the first NUL must be zero too, so nothing can hide behind a name and each name
  // has one stored form. A name that fills the field has no NUL at all, which is why the length is
  // passed along rather than using C string calls.
  for (size_t i = length; i < module_name_field; ++i)
    if (field[i] != 0)
      return reject(err, "module declarations: entry %zu: malformed name field", index);
  // The message gives the entry's index, since a name that failed the check may hold unprintable
  // bytes. Later messages can quote the name because it passed here.
  if (!valid_module_name(reinterpret_cast<const char*>(field), length))
    return reject(err, "module declarations: entry %zu: invalid module name", index);
  name.assign(reinterpret_cast<const char*>(field), length);
  return true;
}

bool read_entry(const uint8_t* at, size_t index, raw_entry& entry, image_error& err) {
  if (!read_entry_name(at, index, entry.name, err)) return false;
  entry.offset = load_u64(at + 32);
  entry.size = load_u64(at + 40);
  entry.checksum = load_u32(at + 48);
  entry.flags = load_u32(at + 52);
  entry.reserved = load_u64(at + 56);
  return true;
}

bool check_header(const uint8_t* data, size_t size, uint32_t& count, image_error& err) {
  // This must come first: for an empty image map_image leaves the data pointer null with size 0,
  // and everything below reads through it.
  if (size < declarations_header_size)
    return reject(err, "module declarations: %zu bytes, shorter than the %zu-byte header", size,
                  declarations_header_size);
  if (std::memcmp(data, declarations_magic, sizeof declarations_magic) != 0)
    return reject(err, "module declarations: bad magic (this is not a program image)");
  uint32_t version = load_u32(data + 8);
  // The version is settled before the remaining fields are read, because their meaning depends on
  // it.
  if (version != declarations_version)
    return reject(err,
                  "module declarations: version %u is not supported (this velmok reads version %u)",
                  version, declarations_version);
  uint64_t stated = load_u64(data + 16);
  if (stated != size)
    return reject(err, "module declarations: the header gives %llu bytes but the region holds %zu",
                  static_cast<unsigned long long>(stated), size);
  count = load_u32(data + 12);
  // Bounding the count here keeps the table size computed next small, and limits the reserve in
  // read_declarations. Zero is refused because an image needs at least a main module.
  if (count == 0 || count > max_modules)
    return reject(err, "module declarations: module count %u is outside 1..%u", count, max_modules);
  // The checksum below runs over the whole table, so the table must be known to fit first.
  if (declarations_header_size + size_t(count) * module_entry_size > size)
    return reject(err, "module declarations: the table of %u modules does not fit in the region",
                  count);
  uint32_t stored = load_u32(data + checksummed_header_size);
  uint32_t computed = declarations_header_checksum(data, count);
  if (stored != computed)
    return reject(err, "module declarations: header checksum mismatch (stored %08x, computed %08x)",
                  stored, computed);
  uint32_t flags = load_u32(data + 24);
  if (flags != 0) return reject(err, "module declarations: unknown header flags %08x", flags);
  return true;
}

// Embedded modules follow the table back to back, in table order, and the
// last one ends the region: no gaps, no overlaps, no trailing bytes.
bool check_entry_layout(const raw_entry& e, uint64_t& cursor, size_t size, image_error& err) {
  // Unknown bits are refused rather than ignored, so an image relying on a feature this reader
  // lacks does not run with it silently dropped.
  if (e.reserved != 0 || (e.flags & ~module_flag_external) != 0)
    return reject(err, "module declarations: module '%s': unknown flags or reserved bits set",
                  e.name.c_str());
  if (e.flags & module_flag_external) {
    if (e.offset != 0 || e.size != 0 || e.checksum != 0)
      return reject(err, "module declarations: module '%s' is marked not embedded but has contents",
                    e.name.c_str());
    // The cursor does not move: an external module takes no room, and the next embedded one starts
    // where the previous embedded one ended.
    return true;
  }
  if (e.size == 0)
    return reject(err, "module declarations: module '%s' is embedded but empty", e.name.c_str());
  if (e.offset != cursor)
    return reject(err, "module declarations: module '%s' starts at offset %llu, expected %llu",
                  e.name.c_str(), static_cast<unsigned long long>(e.offset),
                  static_cast<unsigned long long>(cursor));
  // `cursor` never exceeds `size`: it starts at the table's end, which check_header proved to fit,
  // and grows only past this test. The subtraction therefore cannot wrap, whereas offset plus size
  // could. With size 1000 and cursor 900, 100 bytes are accepted and 101 refused.
  if (e.size > size - cursor)
    return reject(
        err,
        "module declarations: module '%s' (%llu bytes at offset %llu) runs past the region's end",
        e.name.c_str(), static_cast<unsigned long long>(e.size),
        static_cast<unsigned long long>(e.offset));
  cursor += e.size;
  return true;
}

// ---- start-up forms ------------------------------------------------------

struct form_line {
  // Both pointers lead into the region and are not NUL-terminated, so they are used only with
  // their lengths and only while the region is mapped.
  const char* keyword;
  size_t keyword_length;
  const char* argument;
  size_t argument_length;
  size_t number;  // 1-based, for messages
};

// Splits the region's next line, "KEYWORD ARGUMENT\n", at the first space.
bool next_line(const uint8_t* data, size_t size, size_t& pos, size_t number, form_line& line,
               image_error& err) {
  size_t end = pos;
  while (end < size && end - pos < max_form_line && data[end] != '\n') ++end;
  // Testing `end == size` first keeps the read of data[end] inside the region.
  if (end == size || data[end] != '\n')
    return reject(err, "start-up forms: line %zu is not a line of at most %zu bytes", number,
                  max_form_line - 1);
  const char* text = reinterpret_cast<const char*>(data + pos);
  size_t length = end - pos;
  const void* space = std::memchr(text, ' ', length);
  if (space == nullptr) return reject(err, "start-up forms: line %zu has no argument", number);
  line.keyword = text;
  line.keyword_length = size_t(static_cast<const char*>(space) - text);
  line.argument = line.keyword + line.keyword_length + 1;
  // For "load ab" the length is 7 and the keyword's 4, leaving 2 for the argument. "load " leaves
  // 0, which the name checks refuse, as they do an argument with a further space in it.
  line.argument_length = length - line.keyword_length - 1;
  line.number = number;
  pos = end + 1;
  return true;
}

bool is_keyword(const form_line& line, const char* keyword) {
  // Comparing lengths first makes the match exact, so neither "loa" nor "loader" passes for
  // "load", and memcmp stays within both strings.
  return line.keyword_length == std::strlen(keyword) &&
         std::memcmp(line.keyword, keyword, line.keyword_length) == 0;
}

bool parse_hex32(const char* text, size_t length, uint32_t& value) {
  // Exactly eight digits fill 32 bits, so the shifts below lose nothing. Only lower-case digits
  // are taken: "0000001f" gives 31 and "0000001F" is refused.
  if (length != 8) return false;
  value = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = uint32_t(c - 'a' + 10);
    else
      return false;
    value = value << 4 | digit;
  }
  return true;
}

bool check_forms_magic(const uint8_t* data, size_t size, size_t& pos, image_error& err) {
  size_t magic_length = sizeof startup_magic - 1;
  // The size must exceed the magic's length, not just equal it, so that the byte tested for a
  // space exists. This also guarantees check_forms_checksum a region that is not empty.
  if (size <= magic_length || std::memcmp(data, startup_magic, magic_length) != 0 ||
      data[magic_length] != ' ')
    return reject(err, "start-up forms: bad magic (not a start-up forms region)");
  size_t at = magic_length + 1;
  uint32_t version = 0;
  size_t digits = 0;
  // Nine digits at most reach 999999999, which fits in 32 bits. A tenth digit stops the loop and
  // then fails the newline test below, so a long number is refused instead of wrapping.
  while (at < size && data[at] >= '0' && data[at] <= '9' && digits < 9) {
    version = version * 10 + uint32_t(data[at] - '0');
    ++at;
    ++digits;
  }
  if (digits == 0 || at == size || data[at] != '\n')
    return reject(err, "start-up forms: malformed version line");
  if (version != startup_version)
    return reject(err, "start-up forms: version %u is not supported (this velmok reads version %u)",
                  version, startup_version);
  pos = at + 1;
  return true;
}

// The last line, "end XXXXXXXX\n", holds the CRC-32 of every byte before it.
bool check_forms_checksum(const uint8_t* data, size_t size, size_t& body_end, image_error& err) {
  if (data[size - 1] != '\n')
    return reject(err, "start-up forms: the region does not end with a newline");
  // Walks back from the final newline to just after the one before it, which finds the last line
  // without parsing those above.
  size_t start = size - 1;
  while (start > 0 && data[start - 1] != '\n') --start;
  const char* last = reinterpret_cast<const char*>(data + start);
  size_t length = size - 1 - start;
  uint32_t stored = 0;
  // 12 is the four bytes of "end " plus eight digits. The length is tested first so that the
  // comparisons stay inside the line.
  if (length != 12 || std::memcmp(last, "end ", 4) != 0 || !parse_hex32(last + 4, 8, stored))
    return reject(err, "start-up forms: the last line is not 'end' with a checksum");
  uint32_t computed = crc32(data, start);
  if (stored != computed)
    return reject(err, "start-up forms: checksum mismatch (stored %08x, computed %08x)", stored,
                  computed);
  // The forms end where the checksum line starts. Parsing only up to here keeps that line from
  // being taken for a form.
  body_end = start;
  return true;
}

bool read_load_line(const form_line& line, startup_forms& forms, image_error& err) {
  if (!valid_module_name(line.argument, line.argument_length))
    return reject(err, "start-up forms: line %zu: invalid module name", line.number);
  std::string name(line.argument, line.argument_length);
  // Refusing repeats here is what lets read_program_image match loaded and declared modules one to
  // one.
  for (const std::string& earlier : forms.load_order)
    if (earlier == name)
      return reject(err, "start-up forms: line %zu: module '%s' is loaded twice", line.number,
                    name.c_str());
  forms.load_order.push_back(std::move(name));
  return true;
}

bool expect_form(const form_line& line, const char* keyword, image_error& err) {
  if (is_keyword(line, keyword)) return true;
  return reject(err, "start-up forms: line %zu: expected '%s'", line.number, keyword);
}

// ---- the two together ----------------------------------------------------

const module_decl* find_module(const std::vector<module_decl>& modules, const std::string& name) {
  // The result points into `modules` and dies when that vector grows, so callers use it at once or
  // copy from it.
  for (const module_decl& m : modules)
    if (m.name == name) return &m;
  return nullptr;
}

bool check_main_entry(const program_image& image, image_error& err) {
  const module_decl& main = image.modules[image.main_index];
  if (main.external) return true;  // on disk: dlsym tells after loading
  // Looking the symbol up in the file's bytes reports a missing entry before any module's code has
  // run. Only a definite `absent` refuses the image; any other answer leaves the decision to dlsym
  // in run_image.
  symbol_lookup found = elf_find_function(main.data, size_t(main.size), image.entry.c_str());
  if (found == symbol_lookup::absent)
    return reject(err, "main module '%s' does not define the entry function '%s'",
                  main.name.c_str(), image.entry.c_str());
  return true;
}

}  // namespace

bool valid_module_name(const char* text, size_t length) {
  // These names become part of file paths in find_external_modules. With neither '/' nor '.'
  // permitted, a name cannot lead out of the directory being searched.
  if (length == 0 || length > max_module_name || text[0] == '-') return false;
  for (size_t i = 0; i < length; ++i)
    if (!is_letter_or_digit(text[i]) && text[i] != '_' && text[i] != '-') return false;
  return true;
}

bool valid_entry_symbol(const char* text, size_t length) {
  // An embedded NUL is refused along with other odd characters, so the c_str() later given to
  // dlsym carries the whole symbol.
  if (length == 0 || length > max_entry_symbol || (text[0] >= '0' && text[0] <= '9')) return false;
  for (size_t i = 0; i < length; ++i)
    if (!is_letter_or_digit(text[i]) && text[i] != '_') return false;
  return true;
}

uint32_t declarations_header_checksum(const uint8_t* region, size_t count) {
  // Two ranges make one running CRC: the header up to its checksum field, then the table. The
  // field is skipped because it cannot cover itself. The caller must already know that `count`
  // entries fit in the region.
  uint32_t crc = crc32(region, checksummed_header_size);
  return crc32_update(crc, region + declarations_header_size, count * module_entry_size);
}

bool read_declarations(const uint8_t* data, size_t size, std::vector<module_decl>& modules,
                       image_error& err) {
  uint32_t count = 0;
  if (!check_header(data, size, count, err)) return false;
  modules.clear();
  modules.reserve(count);
  // The first embedded module is expected straight after the table. The 64-bit cursor matches the
  // width of the stored offsets it is compared with.
  uint64_t cursor = declarations_header_size + uint64_t(count) * module_entry_size;
  for (size_t i = 0; i < count; ++i) {
    raw_entry e;
    if (!read_entry(data + declarations_header_size + i * module_entry_size, i, e, err))
      return false;
    // Only earlier entries are in `modules` at this point, so an entry is never compared with
    // itself.
    if (find_module(modules, e.name) != nullptr)
      return reject(err, "module declarations: module '%s' is declared twice", e.name.c_str());
    if (!check_entry_layout(e, cursor, size, err)) return false;
    module_decl m;
    m.name = std::move(e.name);
    m.external = (e.flags & module_flag_external) != 0;
    m.data = m.external ? nullptr : data + e.offset;
    m.size = e.size;
    m.checksum = e.checksum;
    modules.push_back(std::move(m));
  }
  // If every module is external the cursor is still at the table's end, and the region must stop
  // there.
  if (cursor != size)
    return reject(err, "module declarations: %llu bytes after the last module",
                  static_cast<unsigned long long>(size - cursor));
  // Contents are summed only after the whole layout has passed, when each pointer and size is
  // known to lie within the region.
  for (const module_decl& m : modules) {
    if (m.external) continue;
    uint32_t computed = crc32(m.data, size_t(m.size));
    if (computed != m.checksum)
      return reject(
          err, "module declarations: module '%s': checksum mismatch (stored %08x, computed %08x)",
          m.name.c_str(), m.checksum, computed);
  }
  return true;
}

bool read_startup_forms(const uint8_t* data, size_t size, startup_forms& forms, image_error& err) {
  size_t pos = 0;
  size_t body_end = 0;
  if (!check_forms_magic(data, size, pos, err)) return false;
  // Must follow the magic check, which ensures there is a last byte to look at. The forms are
  // parsed only once their checksum matches, so a damaged region is reported as such and not as a
  // puzzling syntax error.
  if (!check_forms_checksum(data, size, body_end, err)) return false;
  forms = startup_forms{};
  size_t number = 2;
  form_line line;
  // "load NAME" lines, at least one, then "main NAME", then "entry SYMBOL".
  for (;; ++number) {
    if (pos == body_end)
      return reject(err, "start-up forms: line %zu: expected '%s'", number,
                    forms.load_order.empty() ? "load" : "main");
    if (!next_line(data, body_end, pos, number, line, err)) return false;
    // The first line that is not a load stays in `line` and is examined below as the main form, so
    // it must not be read again.
    if (!is_keyword(line, "load")) break;
    if (!read_load_line(line, forms, err)) return false;
  }
  if (forms.load_order.empty())
    return reject(err, "start-up forms: line %zu: expected 'load'", number);
  if (!expect_form(line, "main", err)) return false;
  if (!valid_module_name(line.argument, line.argument_length))
    return reject(err, "start-up forms: line %zu: invalid module name", number);
  forms.main_module.assign(line.argument, line.argument_length);
  ++number;
  if (pos == body_end) return reject(err, "start-up forms: line %zu: expected 'entry'", number);
  if (!next_line(data, body_end, pos, number, line, err) || !expect_form(line, "entry", err))
    return false;
  if (!valid_entry_symbol(line.argument, line.argument_length))
    return reject(err, "start-up forms: line %zu: invalid entry symbol", number);
  forms.entry.assign(line.argument, line.argument_length);
  ++number;
  if (pos != body_end) return reject(err, "start-up forms: line %zu: expected 'end'", number);
  return true;
}

bool read_program_image(const uint8_t* decl, size_t decl_size, const uint8_t* forms_data,
                        size_t forms_size, program_image& image, image_error& err) {
  std::vector<module_decl> declared;
  startup_forms forms;
  if (!read_declarations(decl, decl_size, declared, err)) return false;
  if (!read_startup_forms(forms_data, forms_size, forms, err)) return false;
  // The caller's image is replaced only after both regions parse. A later refusal can leave it
  // partly filled, so it is usable only when true is returned.
  image = program_image{};
  image.entry = forms.entry;
  // A separate flag is needed because index 0 is a valid place for the main module.
  bool main_found = false;
  for (const std::string& name : forms.load_order) {
    const module_decl* m = find_module(declared, name);
    if (m == nullptr)
      return reject(err, "start-up forms: module '%s' is loaded but not declared", name.c_str());
    if (name == forms.main_module) {
      // This index counts in load order, not declaration order, and run_image uses it on its
      // handles as well. Declared a, b and loaded b, a with main a, it is 1.
      image.main_index = image.modules.size();
      main_found = true;
    }
    image.modules.push_back(*m);
  }
  // The loop above showed that each loaded module is declared; this shows the reverse, so no
  // declared module is silently left out.
  for (const module_decl& m : declared)
    if (find_module(image.modules, m.name) == nullptr)
      return reject(err, "start-up forms: module '%s' is declared but never loaded",
                    m.name.c_str());
  if (!main_found)
    return reject(err, "start-up forms: main module '%s' is not among the loaded modules",
                  forms.main_module.c_str());
  for (const module_decl& m : image.modules) {
    if (m.external) continue;
    // A second error object is needed because its text is an argument to the message being written
    // into `err`.
    image_error why;
    if (!elf_check_module(m.data, size_t(m.size), why))
      return reject(err, "module '%s' %s", m.name.c_str(), why.text);
  }
  // Comes last because it searches the main module's symbols, whose ELF structure has just been
  // checked.
  return check_main_entry(image, err);
}

}  // namespace velmok
