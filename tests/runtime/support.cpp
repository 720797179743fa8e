#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace runtime_test {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : changes)
      if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

RunResult run_process(const std::string& program, const std::vector<std::string>& argv,
                      const EnvChanges& env) {
  TempDir io;
  std::string out_path = io / "out", err_path = io / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment_with(env);
  std::vector<char*> arg_p = pointers(args), env_p = pointers(envs);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, arg_p.data(), env_p.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  RunResult r;
  r.exited = WIFEXITED(wstatus);
  r.status = r.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmok-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::string s = slurp(path);
  if (s.empty()) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

const std::string& alpha_path() { static const std::string p = FIXTURE_ALPHA; return p; }
const std::string& beta_path() { static const std::string p = FIXTURE_BETA; return p; }
const std::string& gamma_path() { static const std::string p = FIXTURE_GAMMA; return p; }
const std::string& velmok_path() { static const std::string p = VELMOK_BIN; return p; }
const std::string& velm_image_path() { static const std::string p = VELM_IMAGE_BIN; return p; }

velmok::ModuleInput embedded(const std::string& name, const std::string& file) {
  return embedded_bytes(name, read_bytes(file));
}

velmok::ModuleInput embedded_bytes(const std::string& name, std::vector<uint8_t> bytes) {
  velmok::ModuleInput m;
  m.name = name;
  m.bytes = std::move(bytes);
  return m;
}

velmok::ModuleInput external(const std::string& name) {
  velmok::ModuleInput m;
  m.name = name;
  m.external = true;
  return m;
}

std::vector<std::string> ImageFile::k_args() const {
  return {"-k", std::to_string(image), std::to_string(startup), std::to_string(tail)};
}

ImageFile write_image_file(const std::string& path, const std::vector<uint8_t>& declarations,
                           const std::string& forms, size_t prefix) {
  std::vector<uint8_t> file(prefix, 0x5A);
  ImageFile f;
  f.path = path;
  f.image = file.size();
  file.insert(file.end(), declarations.begin(), declarations.end());
  f.startup = file.size();
  file.insert(file.end(), forms.begin(), forms.end());
  f.tail = file.size();
  const char tail[] = "velmok\0/usr/lib\0-k\0...\0";
  file.insert(file.end(), tail, tail + sizeof tail);
  write_bytes(path, file);
  return f;
}

}  // namespace runtime_test
