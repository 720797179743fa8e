/* The standard streams for the static archives linked into _gapbird
   (cmake/imaging.cmake). Debian compiles its archives for executables: their
   code reaches stderr and stdout directly, as an executable may, but a shared
   object cannot link such a reference to the C library's variables. These
   stand-ins, private to the module, take the references instead and point at
   the C library's streams from the moment the module is loaded (Cairo,
   libpng and fontconfig only ever write warnings there). */
/* RTLD_DEFAULT is a GNU extension: older C libraries' headers (glibc 2.31,
   the wheels' floor) define it only on request. */
#define _GNU_SOURCE
#include <dlfcn.h>

struct _IO_FILE;

__attribute__((visibility("hidden"))) struct _IO_FILE* stderr;
__attribute__((visibility("hidden"))) struct _IO_FILE* stdout;

__attribute__((constructor)) static void take_the_c_library_streams(void) {
  stderr = *(struct _IO_FILE**)dlsym(RTLD_DEFAULT, "stderr");
  stdout = *(struct _IO_FILE**)dlsym(RTLD_DEFAULT, "stdout");
}
