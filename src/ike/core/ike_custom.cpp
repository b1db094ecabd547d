// The engine's customisation hooks, as installed by whoever assembles it.
#include "ike/core/ike_custom.h"

namespace {
// Keeps one shared hook table: the setter overwrites it whole, the getter returns a reference to
// it, and the check reports the first null member in declaration order.
IkeCustomHooks g_hooks;
} // namespace

void IKE_setCustomHooks(const IkeCustomHooks &hooks) { g_hooks = hooks; }

const IkeCustomHooks &IKE_customHooks() { return g_hooks; }

// Tests the table passed in, not the installed one, so it can run before installation.
const char *IKE_missingCustomHook(const IkeCustomHooks &h) {
  if (!h.getEapProto)
    return "IkeCustomHooks.getEapProto";
  if (!h.getVid)
    return "IkeCustomHooks.getVid";
  if (!h.getDHGroupP1)
    return "IkeCustomHooks.getDHGroupP1";
  if (!h.getDHGroupP2)
    return "IkeCustomHooks.getDHGroupP2";
  if (!h.getTranform)
    return "IkeCustomHooks.getTranform";
  if (!h.getSignatureLength)
    return "IkeCustomHooks.getSignatureLength";
  if (!h.getSignature)
    return "IkeCustomHooks.getSignature";
  if (!h.getECMethod)
    return "IkeCustomHooks.getECMethod";
  return nullptr;
}
