/* Stands in for the program runtime in the Starter's tests: prints every
 * argument it was given, one per line, then the library search path it was
 * started with, so a test sees exactly what the Starter handed over. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    printf("%s\n", argv[i]);
  }
  const char* library_path = getenv("LD_LIBRARY_PATH");
  if (library_path == NULL) {
    printf("LD_LIBRARY_PATH unset\n");
  } else {
    printf("LD_LIBRARY_PATH=%s\n", library_path);
  }
  return 0;
}
