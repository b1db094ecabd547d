// Validation test program: loads libqvcrypto.so (its self test runs at load) and runs one
// control file of algorithm tests. Usage: acvp_runner CONTROL-FILE
#include <cstdio>

#include "cryptomodule/qvcrypto.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CONTROL-FILE\n", argv[0]);
    return 2;
  }
  int32_t st = qvcrypto_selfTestStatus();
  if (st != 0) fprintf(stderr, "crypto module self test failed: %d\n", st);
  // The runner takes the control file from element 2, as a test program's command line has it.
  char flag[] = "-f";
  char *args[] = {argv[0], flag, argv[1], nullptr};
  int32_t r = processFipsAlgFile(3, args);
  return r == 0 ? 0 : 1;
}
