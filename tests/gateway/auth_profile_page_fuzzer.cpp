// The gateway's sign-in page, cut for its authentication profiles: any bytes.
#include <cstddef>
#include <cstdint>

#include "profile/gateway/download_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray page(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  auto profiles = kova::profile::QVDownloadConfig::parseResponseAndGetAuthProfiles(page);
  if (profiles) {
    for (const auto &p : *profiles) (void)p.name.size();
  }
  return 0;
}
