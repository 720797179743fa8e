// Running the real programs from the tests: a private temporary folder, a
// child process with a chosen argument vector, folder and environment, and
// packing with velm-pack.
#ifndef VELM_TESTS_STARTER_BLACKBOX_H
#define VELM_TESTS_STARTER_BLACKBOX_H

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velm_test {

namespace fs = std::filesystem;

// The programs under test, as the build made them.
fs::path starter_program();
fs::path pack_program();
fs::path fake_runtime_program();

// A fresh folder, removed with everything in it at the end of the test.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct run_result {
    std::string out;
    std::string err;
    int exit_status = -1;  // when it exited
    int signal = 0;        // when a signal ended it
};

struct run_spec {
    fs::path file;                  // what is executed
    std::vector<std::string> argv;  // argument zero included; may be empty
    fs::path cwd;                   // empty: the test's own
    // Changes to the test's environment: a value sets, nullopt removes.
    std::map<std::string, std::optional<std::string>> env;
    bool remove_cwd = false;  // remove cwd after entering it, before the exec
};

run_result run(const run_spec& spec);

// Runs velm-pack with the arguments; the test fails if it does not succeed.
void pack(const std::vector<std::string>& args);

std::vector<unsigned char> read_file(const fs::path& path);
void write_file(const fs::path& path, const std::vector<unsigned char>& bytes,
                fs::perms perms = fs::perms::owner_all);
void write_text(const fs::path& path, const std::string& text);

// The lines as a program prints them, each ended by a newline.
std::string lines(const std::vector<std::string>& texts);

}  // namespace velm_test

#endif
