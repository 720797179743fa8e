// velm-pack's command line.
#pragma once

#include <string>
#include <vector>

namespace velm_pack {

enum class section_kind { program, command_line };

struct pack_options {
  bool help = false;
  std::string output;
  std::string starter;
  std::string runtime;
  std::string lib;
  std::string config_dir;
  std::vector<std::string> collects;  // empty: one empty directory
  bool x11 = false;
  section_kind section = section_kind::program;
  std::string declarations;  // a file; empty: no bytes
  std::string startup;       // a file; empty: no bytes
  std::string type_tag = "ezi3";
  std::vector<std::string> args;  // the ARGs after "--"
};

// Throws pack_error for an unknown option, a missing value or a missing
// required option (unless --help was asked for).
pack_options parse_pack_options(int argc, char** argv);

extern const char* const usage_text;

}  // namespace velm_pack
