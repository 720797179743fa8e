#pragma once
// Files as every program of the project reads and writes them, so that a
// hostile or careless path gets the same sound treatment everywhere:
//
// - A binary input (a module, a Starter, a program image) is opened only if
//   it is a regular file of a bounded size; a FIFO, a device or a folder is
//   refused before anything could block on it or read without end.
// - A text input (a state file) may also come down a pipe, as Unix users
//   expect: it is read up to its bound and refused the moment it passes it,
//   so an endless stream costs neither time nor memory.
// - An output appears whole or not at all when it is a regular file (new or
//   existing): it is written beside its final place and renamed over it,
//   keeping an existing file's permission bits and writing through symbolic
//   links to their targets. An existing file that is not a regular file (a
//   device, a FIFO) is written into, as the user asked.
// - Standard output is flushed and closed at the end and its failure
//   reported, so lost output never passes for success.
//
// Every error text names the file and the system's reason:
// "cannot write out.png: No space left on device".
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace files {

class error : public std::runtime_error {
 public:
  explicit error(const std::string& what) : std::runtime_error(what) {}
};

// ---- reading ----------------------------------------------------------------

// An input opened for reading, or why it was not.
struct input {
  enum class problem { none, system, not_regular, too_large };
  int fd = -1;             // blocking again, closes on exec; the caller closes it
  std::uint64_t size = 0;  // the file's size when it was opened
  problem refused = problem::none;
  int system_error = 0;  // with problem::system
};

// Opens `path` for reading if it is a regular file of at most `max_size`
// bytes.
input open_regular(const std::string& path, std::uint64_t max_size);

// The usual text for a refused input: "cannot read PATH: REASON", "PATH is
// not a regular file" or "PATH is larger than the limit of N bytes".
std::string describe(const input& in, const std::string& path, std::uint64_t max_size);

// The whole content of a regular file of at most `max_size` bytes; throws
// error otherwise.
std::string read_regular(const std::string& path, std::uint64_t max_size);

// The whole content of a text input of at most `max_size` bytes; throws
// error otherwise. `path` may name a regular file (refused before reading
// when it is too large), a pipe or FIFO, a character device or, as "-",
// standard input (left open); a stream is read to its end but never past
// max_size + 1 bytes. A FIFO without a writer waits for one, as any reader
// would. A folder or a block device is refused. Messages name the path
// ("standard input" for "-"): "cannot read PATH: REASON", "PATH is larger
// than the limit of N bytes", "PATH is not a file, a pipe or a character
// device".
std::string read_text_stream(const std::string& path, std::uint64_t max_size);

// Reads exactly `size` bytes at `offset` (false on a short read or an error,
// errno set).
bool read_exact(int fd, void* into, std::size_t size, off_t offset);

// ---- writing ----------------------------------------------------------------

enum class file_kind { data, executable };

class output {
 public:
  // Nothing is visible at `path` until commit(). A new file gets the
  // permissions of its kind (rw, or rwx for an executable) less the umask;
  // an existing regular file keeps its own.
  explicit output(std::string path, file_kind kind = file_kind::data);
  ~output();  // without commit(): the bytes written aside are removed
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  void write(const void* bytes, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  // Puts the file in place (or finishes writing into a device).
  void commit();

  const std::string& path() const noexcept { return path_; }

 private:
  [[noreturn]] void fail(int system_error) const;

  std::string path_;    // as the user gave it, for messages
  std::string target_;  // where the bytes go: the path, or a link's target
  std::string aside_;   // the temporary file beside the target; empty when writing directly
  file_kind kind_;
  mode_t mode_ = 0;
  int fd_ = -1;
};

// The bytes as the whole new content of `path`.
void write_whole(const std::string& path, std::string_view bytes, file_kind kind = file_kind::data);

// ---- standard output --------------------------------------------------------

// Standard output's failures are seen where they happen: a closed pipe makes
// writes fail with EPIPE instead of killing the program without a word.
void report_broken_pipes();

// Flushes and closes standard output; an empty text, or the system's reason
// for the failure ("No space left on device", "Broken pipe").
std::string finish_standard_output();

}  // namespace files
