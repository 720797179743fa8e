/*
 * Supplies the runtime tests with fixture files, child processes and program images. Paths to the
 * fixtures and tools come from macros set at build time. A test usually reads a fixture into a
 * module input, has declarations and forms built from such inputs, and writes both to disk as one
 * image file. The offsets noted while writing then become the -k arguments for a run, whose exit
 * and output come back in one result.
 */
#include "tests/runtime/support.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace runtime_test {
namespace {

// A file that cannot be opened gives an empty string, not an error; read_bytes turns that into an
// exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

process_result run_process(const std::string& program, const std::vector<std::string>& argv,
                           const env_changes& env) {
  gapbird::testing::run_request request;
  request.file = program;
  request.argv = argv;
  for (const auto& [name, value] : env) request.env[name] = value;
  const gapbird::testing::run_result ran = gapbird::testing::run(request);
  process_result r;
  r.exited = ran.signal == 0;
  // Holds the exit status or the signal number, so `exited` has to be read first.
  r.status = r.exited ? ran.exit_status : ran.signal;
  r.out = ran.out;
  r.err = ran.err;
  return r;
}

// A final newline adds no empty line: "a\nb\n" gives two lines and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::string s = slurp(path);
  // A file that exists but is empty is refused as well.
  if (s.empty()) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

const std::string& alpha_path() {
  static const std::string p = FIXTURE_ALPHA;
  return p;
}
const std::string& beta_path() {
  static const std::string p = FIXTURE_BETA;
  return p;
}
const std::string& gamma_path() {
  static const std::string p = FIXTURE_GAMMA;
  return p;
}
const std::string& velmok_path() {
  static const std::string p = VELMOK_BIN;
  return p;
}
const std::string& velm_image_path() {
  static const std::string p = VELM_IMAGE_BIN;
  return p;
}

velmok::module_input embedded(const std::string& name, const std::string& file) {
  return embedded_bytes(name, read_bytes(file));
}

velmok::module_input embedded_bytes(const std::string& name, std::vector<uint8_t> bytes) {
  velmok::module_input m;
  m.name = name;
  m.bytes = std::move(bytes);
  return m;
}

velmok::module_input external(const std::string& name) {
  velmok::module_input m;
  m.name = name;
  m.external = true;
  return m;
}

std::vector<std::string> image_on_disk::k_args() const {
  return {"-k", std::to_string(image), std::to_string(startup), std::to_string(tail)};
}

image_on_disk write_image_file(const std::string& path, const std::vector<uint8_t>& declarations,
                               const std::string& forms, size_t prefix) {
  std::vector<uint8_t> file(prefix, 0x5A);
  image_on_disk f;
  f.path = path;
  // Each offset is the file's size just before its part is added. With a prefix of 100,
  // declarations of 300 and forms of 80 bytes, they are 100, 400 and 480.
  f.image = file.size();
  file.insert(file.end(), declarations.begin(), declarations.end());
  f.startup = file.size();
  file.insert(file.end(), forms.begin(), forms.end());
  f.tail = file.size();
  const char tail[] = "velmok\0/usr/lib\0-k\0...\0";
  // Uses sizeof because the text contains null bytes that would end a C string early; the
  // literal's own closing null is written too.
  file.insert(file.end(), tail, tail + sizeof tail);
  write_bytes(path, file);
  return f;
}

}  // namespace runtime_test
