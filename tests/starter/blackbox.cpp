/*
 * Gives the black-box tests their program paths, a checked way to run velm-pack, and whole-file
 * reading and writing. The paths are macros that must be defined when this is compiled. Reading
 * and writing throw on failure, whereas pack records a failed test assertion and returns.
 */
#include "tests/starter/blackbox.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

namespace velm_test {

fs::path starter_program() { return VELM_STARTER_PATH; }
fs::path pack_program() { return VELM_PACK_PATH; }
fs::path fake_runtime_program() { return FAKE_RUNTIME_PATH; }

void pack(const std::vector<std::string>& args) {
  run_request request;
  request.file = pack_program();
  request.argv = {"velm-pack"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  run_result result = run(request);
  // A fatal assertion only leaves pack itself; the calling test goes on unless it checks for the
  // failure.
  ASSERT_EQ(result.exit_status, 0) << "velm-pack failed: " << result.err;
  ASSERT_EQ(result.err, "");
}

std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::vector<unsigned char>& bytes, fs::perms perms) {
  {
    // The stream has its own scope, so the file is closed before its permissions change. Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      throw std::runtime_error("cannot write " + path.string());
    }
  }
  fs::permissions(path, perms);
}

void write_text(const fs::path& path, const std::string& text) {
  write_file(path, std::vector<unsigned char>(text.begin(), text.end()),
             fs::perms::owner_read | fs::perms::owner_write);
}

std::string lines(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) {
    joined += text;
    joined += '\n';
  }
  return joined;
}

}  // namespace velm_test
