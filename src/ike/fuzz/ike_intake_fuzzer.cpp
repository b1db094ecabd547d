// Feeds arbitrary datagrams to IKEv1 intake. The first byte picks the path (marked or not,
// sender port); an SA toward the sender with keys and fragmentation on exists, so the
// decryption and reassembly paths are reached too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/engine_hooks.h"

namespace {

uint64_t g_now = 1000;
uint64_t clock() { return g_now; }
int32_t send(const vsk_ipaddr *, uint16_t, const uint8_t *, uint32_t, uint32_t, uint8_t) { return 0; }
int32_t host(vsk_ipaddr *out, uint32_t) {
  std::memset(out, 0, sizeof *out);
  out->family = VSK_AF_INET;
  out->addr.v4 = 0x0A000001;
  return 0;
}
int32_t accept(ikeMsgContext *ctx) {
  // Touch what a handler would read.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < ctx->remaining; ++i)
    sink = static_cast<uint8_t>(sink ^ ctx->cursor[i]);
  return (ctx->remaining & 1) ? ERR_IKE_BAD_ATTR : 0;
}
int32_t emit(ikeMsgContext *ctx) {
  std::memset(ctx->cursor, 0, 8);
  ctx->cursor += 8;
  return 0;
}
const ikeStateInfo kBoth{accept, emit};

// The engine's log lines (their formatting is fuzzed too) go to a container of the run's own,
// never the user's, and it goes when the run ends.
struct LogContainer {
  std::string dir;
  LogContainer() {
    char tmpl[] = "/tmp/ike-intake-fuzz-XXXXXX";
    if (mkdtemp(tmpl)) {
      dir = tmpl;
      setenv("KOVA_SHARED_CONTAINER", tmpl, 1);
    }
  }
  ~LogContainer() {
    std::error_code ec;
    if (!dir.empty())
      std::filesystem::remove_all(dir, ec);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static LogContainer logs;
  if (size < 1 || size > 70000)
    return 0;
  IKE_setClock(clock);
  ike_test::installPlainEngineHooks();
  IKE_init();
  ikeSettings *s = IKE_ikeSettings();
  s->funcPtrIkeXchgSend = send;
  s->funcPtrIkeGetHostAddr = host;
  for (int st = 0; st < kIkeStateCount; ++st)
    IKE_setStateInfo(static_cast<IkeV1State>(st), &kBoth);

  vsk_ipaddr gw{};
  gw.family = VSK_AF_INET;
  gw.addr.v4 = 0xC0000201;
  uint32_t id = 0;
  IKE_keyConnect(&gw, 0, 500, 0, &id, 1, 0);
  ikeSa *sa = nullptr;
  IKE_getSaById(id, -1, &sa);
  if (sa) {
    // Cookies the input can name: all bytes 0x41 / 0x42.
    std::memset(sa->icky, 0x41, 8);
    std::memset(sa->rcky, 0x42, 8);
    sa->fragAllowed = 1;
    if (data[0] & 0x10) {
      sa->state = IKE_STATE_MAIN_I_DONE;
      sa->flags |= IKE_SA_FLAG_KEYS_READY | IKE_SA_FLAG_CONFIRMED;
      sa->cipherSuite = IKE_getCipherSuite(1);
      sa->hashSuite = IKE_getHashSuite(0);
      sa->encKeyLen = 16;
    }
  }
  uint8_t mode = data[0];
  std::vector<uint8_t> dg(data + 1, data + size);
  int marked = mode & 1;
  uint16_t port = (mode & 2) ? 4500 : 500;
  if (mode & 4)
    port = 0;
  IKE_msgRecv(&gw, port, dg.data(), static_cast<uint32_t>(dg.size()), 0, marked);
  g_now += 70001;
  IKE_msgIdle();
  IKE_shutdown();
  return 0;
}
