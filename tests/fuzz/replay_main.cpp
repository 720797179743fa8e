// The suite's way of running a fuzz target without libFuzzer: every file of
// the given folders (the seed corpus and the kept findings) is handed to the
// target once, in name order. A violated property or a crash ends the run as
// it would end a fuzzing run; a clean pass prints how many inputs it ran.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "Usage: %s FOLDER|FILE...\n"
        "Runs the fuzz target once on every file given and every file in the folders\n"
        "given (in name order). Exit status: 0 all ran, 1 an input could not be read\n"
        "or there was none; a finding aborts.\n",
        argc > 0 ? argv[0] : "fuzz-replay");
    return argc < 2 ? 1 : 0;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path given = argv[i];
    if (fs::is_directory(given)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(given)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(given);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to run\n");
    return 1;
  }
  for (const fs::path& path : inputs) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    // An empty input still gets a valid pointer, as libFuzzer gives one.
    const std::uint8_t none = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
  }
  std::printf("ran %zu inputs\n", inputs.size());
  return 0;
}
