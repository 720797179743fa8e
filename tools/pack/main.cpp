// velm-pack: makes a standalone executable from the unconfigured Starter,
// a runtime path, the program image and the stored arguments.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/files/files.hpp"
#include "tools/pack/options.hpp"
#include "tools/pack/pack.hpp"

int main(int argc, char** argv) {
  files::report_broken_pipes();
  try {
    velm_pack::pack_options options = velm_pack::parse_pack_options(argc, argv);
    if (options.help) {
      std::fputs(velm_pack::usage_text, stdout);
      const std::string problem = files::finish_standard_output();
      if (problem.empty()) return 0;
      std::fprintf(stderr, "velm-pack: cannot write standard output: %s\n", problem.c_str());
      return 1;
    }
    velm_pack::pack(options);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velm-pack: %s\n", error.what());
  }
  return 1;
}
