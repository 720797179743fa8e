// Running the real programs from the tests: a private temporary folder, a
// child process with a chosen argument vector, folder and environment, and
// packing with velm-pack.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace velm_test {

namespace fs = std::filesystem;

// The programs under test, as the build made them.
fs::path starter_program();
fs::path pack_program();
fs::path fake_runtime_program();

// Child processes and temporary folders: the helpers every black-box test uses.
using gapbird::testing::run;
using gapbird::testing::run_request;
using gapbird::testing::run_result;
using gapbird::testing::temp_dir;

// Runs velm-pack with the arguments; the test fails if it does not succeed.
void pack(const std::vector<std::string>& args);

std::vector<unsigned char> read_file(const fs::path& path);
void write_file(const fs::path& path, const std::vector<unsigned char>& bytes,
                fs::perms perms = fs::perms::owner_all);
void write_text(const fs::path& path, const std::string& text);

// The lines as a program prints them, each ended by a newline.
std::string lines(const std::vector<std::string>& texts);

}  // namespace velm_test
