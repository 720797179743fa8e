#include "runtime/module_host.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/files/files.hpp"
#include "runtime/elf_module.hpp"
#include "runtime/program_image.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // newer kernels: ask for an executable memfd explicitly
#endif

namespace velmok {
namespace {

const char* const config_variable = "VELMOK_CONFIG_DIR";

// The image is read through a read-only mapping of the file: its pages come
// straight from the page cache, once, with no private copy (fresh private
// memory costs far more to fault in than the checksums cost to compute).
struct image_bytes {
  const uint8_t* data = nullptr;  // IMAGE..TAIL
  size_t size = 0;
  size_t startup = 0;  // start of the start-up forms within data
  void* map_base = nullptr;
  size_t map_length = 0;
};

void unmap_image(image_bytes& bytes) {
  if (bytes.map_base != nullptr) munmap(bytes.map_base, bytes.map_length);
  bytes = image_bytes{};
}

// A mapped file that shrinks under us raises SIGBUS on the next read of a
// lost page. While the image is mapped that ends velmok with its one line,
// written from the handler with async-signal-safe calls only.
char shrink_message[1024];
size_t shrink_message_length = 0;
struct sigaction previous_sigbus;

void on_sigbus(int) {
  ssize_t ignored = write(2, shrink_message, shrink_message_length);
  (void)ignored;
  _exit(status_no_file);
}

void guard_against_shrinking(const char* file) {
  int n = std::snprintf(shrink_message, sizeof shrink_message,
                        "velmok: %s shrank while it was being read\n", file);
  shrink_message_length = n < 0 ? 0 : std::min(size_t(n), sizeof shrink_message - 1);
  struct sigaction action {};
  action.sa_handler = on_sigbus;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous_sigbus);
}

void end_guard() { sigaction(SIGBUS, &previous_sigbus, nullptr); }

int check_offsets(const command_options& o, uint64_t file_size) {
  if (o.image_offset > o.startup_offset || o.startup_offset > o.tail_offset)
    return fail(status_bad_image, "offsets out of order: IMAGE %llu, STARTUP %llu, TAIL %llu",
                static_cast<unsigned long long>(o.image_offset),
                static_cast<unsigned long long>(o.startup_offset),
                static_cast<unsigned long long>(o.tail_offset));
  if (o.tail_offset > file_size)
    return fail(status_bad_image, "%s: offset TAIL %llu lies beyond the file's %llu bytes",
                o.image_file, static_cast<unsigned long long>(o.tail_offset),
                static_cast<unsigned long long>(file_size));
  if (o.tail_offset - o.image_offset > max_image_size)
    return fail(status_bad_image, "%s: an image of %llu bytes is beyond velmok's limit of %llu",
                o.image_file, static_cast<unsigned long long>(o.tail_offset - o.image_offset),
                static_cast<unsigned long long>(max_image_size));
  return 0;
}

// Maps [IMAGE, TAIL) of the file read-only.
int map_image(const command_options& o, image_bytes& bytes) {
  // Only a regular file is opened: a FIFO or a device could block for ever.
  const files::input in = files::open_regular(o.image_file, UINT64_MAX);
  if (in.refused == files::input::problem::system)
    return fail(status_no_file, "cannot open %s: %s", o.image_file, std::strerror(in.system_error));
  if (in.fd < 0) return fail(status_no_file, "%s is not a regular file", o.image_file);
  const int fd = in.fd;
  int status = check_offsets(o, in.size);
  if (status != 0 || o.tail_offset == o.image_offset) {  // an empty image needs no mapping
    close(fd);
    return status;
  }
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  uint64_t start = o.image_offset - o.image_offset % page;
  size_t length = size_t(o.tail_offset - start);
  void* base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, off_t(start));
  int map_errno = errno;
  close(fd);
  if (base == MAP_FAILED)
    return fail(status_no_file, "cannot read %s: %s", o.image_file, std::strerror(map_errno));
  bytes.map_base = base;
  bytes.map_length = length;
  bytes.data = static_cast<const uint8_t*>(base) + (o.image_offset - start);
  bytes.size = size_t(o.tail_offset - o.image_offset);
  bytes.startup = size_t(o.startup_offset - o.image_offset);
  return 0;
}

// The per-user module directory, searched last unless -U is given.
std::string user_module_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/')
    return std::string(data_home) + "/velmok/modules";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/velmok/modules";
  return std::string();
}

std::vector<std::string> search_dirs(const command_options& o) {
  std::vector<std::string> dirs(o.module_dirs.begin(), o.module_dirs.end());
  if (!o.no_user_modules) {
    std::string user = user_module_dir();
    if (!user.empty()) dirs.push_back(user);
  }
  return dirs;
}

// Checks a module file's headers, so a damaged file is reported instead of
// being handed to the loader.
bool module_file_ok(const std::string& path, image_error& why) {
  // Opened only if it is a regular file: a FIFO in a module folder must not
  // make velmok wait for ever.
  const files::input in = files::open_regular(path, max_image_size);
  if (in.refused == files::input::problem::system)
    return reject(why, "cannot be opened: %s", std::strerror(in.system_error));
  if (in.refused == files::input::problem::not_regular) return reject(why, "is not a regular file");
  if (in.fd < 0)
    return reject(why, "is larger than %llu bytes", (unsigned long long)max_image_size);
  const int fd = in.fd;
  bool ok = elf_check_module_file(fd, why);
  close(fd);
  return ok;
}

// Finds each module the image names but does not embed: in each directory in
// turn, NAME.so, then libNAME.so.
int find_external_modules(const command_options& o, const program_image& image,
                          std::vector<std::string>& paths) {
  std::vector<std::string> dirs = search_dirs(o);
  paths.assign(image.modules.size(), std::string());
  for (size_t i = 0; i < image.modules.size(); ++i) {
    const module_decl& m = image.modules[i];
    if (!m.external) continue;
    for (const std::string& dir : dirs) {
      for (const char* prefix : {"", "lib"}) {
        std::string path = dir + "/" + prefix + m.name + ".so";
        if (access(path.c_str(), F_OK) == 0) {
          paths[i] = path;
          break;
        }
      }
      if (!paths[i].empty()) break;
    }
    if (paths[i].empty()) {
      std::string where;
      for (const std::string& dir : dirs) where += (where.empty() ? "" : ", ") + dir;
      return fail(status_no_module, "module '%s' is not in the image and not found in %s",
                  m.name.c_str(),
                  where.empty() ? "any module directory (none given)" : where.c_str());
    }
    image_error why;
    if (!module_file_ok(paths[i], why))
      return fail(status_bad_image, "module '%s' at %s %s", m.name.c_str(), paths[i].c_str(),
                  why.text);
  }
  return 0;
}

bool write_all(int fd, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= uint64_t(n);
  }
  return true;
}

int make_memfd(const module_decl& m, int& fd) {
  fd = memfd_create(m.name.c_str(), MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create(m.name.c_str(), MFD_CLOEXEC);
  if (fd < 0)
    return fail(status_system, "memfd_create for module '%s': %s", m.name.c_str(),
                std::strerror(errno));
  if (!write_all(fd, m.data, m.size))
    return fail(status_system, "writing module '%s' to memory: %s", m.name.c_str(),
                std::strerror(errno));
  return 0;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
  fds.clear();
}

// Copies every embedded module into its own memfd, so the image buffer can go
// before any module runs. Each stays open until all are loaded: the loader
// knows a module by its path, and /proc/self/fd/N must not name two of them.
int copy_to_memfds(const program_image& image, std::vector<int>& fds) {
  fds.assign(image.modules.size(), -1);
  for (size_t i = 0; i < image.modules.size(); ++i) {
    if (image.modules[i].external) continue;
    int status = make_memfd(image.modules[i], fds[i]);
    if (status != 0) return status;
  }
  return 0;
}

// Loads the modules in order with their symbols global, so each module's
// undefined symbols resolve against those loaded before it.
int load_modules(const program_image& image, const std::vector<int>& fds,
                 const std::vector<std::string>& paths, std::vector<void*>& handles) {
  for (size_t i = 0; i < image.modules.size(); ++i) {
    std::string path =
        image.modules[i].external ? paths[i] : "/proc/self/fd/" + std::to_string(fds[i]);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      return fail(status_load_failed, "cannot load module '%s': %s", image.modules[i].name.c_str(),
                  why ? why : "unknown loader error");
    }
    handles.push_back(handle);
  }
  return 0;
}

void export_config_dir(const char* dir) {
  struct stat st;
  if (dir != nullptr && dir[0] != '\0' && stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
    setenv(config_variable, dir, 1);
  else
    unsetenv(config_variable);
}

using entry_function = int (*)(int, char**);

int call_entry(entry_function entry, const char* symbol, int argc, char** argv,
               const command_options& o) {
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (int i = o.first_program_arg; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  try {
    return entry(int(args.size() - 1), args.data());
  } catch (const std::exception& e) {
    return fail(status_load_failed, "%s ended with an uncaught exception: %s", symbol, e.what());
  } catch (...) {
    return fail(status_load_failed, "%s ended with an uncaught exception", symbol);
  }
}

}  // namespace

int fail(int status, const char* format, ...) {
  char line[1024];
  int prefix = std::snprintf(line, sizeof line, "velmok: ");
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + prefix, sizeof line - size_t(prefix) - 1, format, args);
  va_end(args);
  size_t length = std::strlen(line);
  for (size_t i = 0; i < length; ++i)
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';  // one line, whatever a message holds
  line[length] = '\n';
  ssize_t ignored = write(2, line, length + 1);
  (void)ignored;
  return status;
}

int run_image(const command_options& o, int argc, char** argv) {
  image_bytes bytes;
  guard_against_shrinking(o.image_file);
  int status = map_image(o, bytes);
  program_image image;
  std::vector<std::string> paths;
  std::vector<int> fds;
  if (status == 0) {
    image_error err;
    if (!read_program_image(bytes.data, bytes.startup, bytes.data + bytes.startup,
                            bytes.size - bytes.startup, image, err))
      status = fail(status_bad_image, "%s: %s", o.image_file, err.text);
  }
  if (status == 0) status = find_external_modules(o, image, paths);
  if (status == 0) status = copy_to_memfds(image, fds);
  // The memfds hold the modules now. Only the modules' bytes go with the
  // mapping: their names, the main index and the entry stay readable.
  unmap_image(bytes);
  for (module_decl& m : image.modules) m.data = nullptr;
  end_guard();
  if (status != 0) {
    close_all(fds);
    return status;
  }

  if (o.display != nullptr) setenv("DISPLAY", o.display, 1);
  export_config_dir(o.config_dir);
  std::vector<void*> handles;
  status = load_modules(image, fds, paths, handles);
  close_all(fds);  // each loaded module keeps its own mapping of its memfd
  if (status != 0) return status;

  const module_decl& main = image.modules[image.main_index];
  dlerror();
  void* symbol = dlsym(handles[image.main_index], image.entry.c_str());
  if (symbol == nullptr)
    return fail(status_load_failed, "main module '%s' has no entry function '%s'",
                main.name.c_str(), image.entry.c_str());
  return call_entry(reinterpret_cast<entry_function>(symbol), image.entry.c_str(), argc, argv, o);
}

}  // namespace velmok
