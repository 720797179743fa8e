// The output executable appears whole or not at all: it is written to a
// temporary file beside its final name and renamed over it at the end.
#pragma once

#include <cstddef>
#include <string>

namespace velm_pack {

class output_file {
 public:
  explicit output_file(const std::string& path);
  ~output_file();  // removes the temporary file unless committed
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  void write(const void* bytes, std::size_t size);
  void write_zeros(std::size_t size);
  // Copies the whole file at path, which must still hold expected_size bytes.
  void copy_from(const std::string& path, std::size_t expected_size);
  // Makes the file executable and puts it in place.
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace velm_pack
