// Runs as its own process with the crypto module loaded the way the tunnel provider loads it.
// Checks that the module's load-time self test gates the kit calls the process makes, so a
// failed self test stops the provider's crypto too.
#include <cstdio>
#include <cstring>

#include "cryptomodule/qvcrypto.h"
#include "kit/crypto/fips_status.h"
#include "kit/crypto/hash.h"

int main(int argc, char **argv) {
  const bool expectFailure = argc > 1 && std::strcmp(argv[1], "expect-failure") == 0;
  const char abc[] = "abc";
  unsigned char digest[32] = {};
  const int moduleStatus = qvcrypto_selfTestStatus();
  const int processStatus = FIPS_getModuleStatus();
  const int hashStatus =
      SHA256_completeDigest(reinterpret_cast<const ubyte *>(abc), 3, reinterpret_cast<ubyte *>(digest));
  std::printf("module %d, process %d, sha256 %d, forced \"%s\"\n", moduleStatus, processStatus,
              hashStatus, qvcrypto_forcedTest());
  if (expectFailure) return moduleStatus != 0 && processStatus != 0 && hashStatus != 0 ? 0 : 1;
  return moduleStatus == 0 && processStatus == 0 && hashStatus == 0 && digest[0] == 0xba ? 0 : 1;
}
