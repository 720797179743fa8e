// Helpers shared by the runtime tests: starting a program with a chosen
// argument zero and environment, temporary directories, file bytes, and the
// images built from the fixture modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/image_writer.hpp"
#include "tests/support/process.hpp"

namespace runtime_test {

struct process_result {
  bool exited = false;  // false: ended by a signal
  int status = -1;      // exit status, or the signal number
  std::string out;
  std::string err;
};

// Environment changes: a value sets the variable, nullopt removes it.
using env_changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts `program` with exactly `argv` (argv[0] included) and waits for it.
process_result run_process(const std::string& program, const std::vector<std::string>& argv,
                           const env_changes& env = {});

std::vector<std::string> lines_of(const std::string& text);

// A private folder whose paths come as strings.
class temp_dir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

 private:
  gapbird::testing::temp_dir dir_;
};

std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The fixture modules: alpha records 'a' and exports fixture_record,
// gamma records 'g', beta records 'b' and exports fixture_main.
const std::string& alpha_path();
const std::string& beta_path();
const std::string& gamma_path();
const std::string& velmok_path();
const std::string& velm_image_path();

velmok::module_input embedded(const std::string& name, const std::string& file);
velmok::module_input embedded_bytes(const std::string& name, std::vector<uint8_t> bytes);
velmok::module_input external(const std::string& name);

// A program image placed inside a file between unrelated bytes, as the
// packer places it: `prefix` bytes, declarations, start-up forms, a tail.
struct image_on_disk {
  std::string path;
  uint64_t image = 0, startup = 0, tail = 0;
  std::vector<std::string> k_args() const;  // "-k" and the three offsets
};

image_on_disk write_image_file(const std::string& path, const std::vector<uint8_t>& declarations,
                               const std::string& forms, size_t prefix = 1000);

}  // namespace runtime_test
