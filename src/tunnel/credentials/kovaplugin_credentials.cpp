// Credential callbacks of the IKE engine.
#include "tunnel/credentials/credentials.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/log/logger.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/vpn_connection.h"

#define CLOG(level, ...) QVLOG(level, kLogModuleTunnel, __VA_ARGS__)

namespace {

// The answer texts must outlive the callback: the engine packs them right after it returns.
std::string g_user, g_password;

void wipeAnswer() {
  // clear() only sets the length to zero, so the password bytes are overwritten first. Pointers
  // handed out from g_user and g_password must not be used after this.
  if (!g_password.empty())
    OPENSSL_cleanse(g_password.data(), g_password.size());
  g_password.clear();
  g_user.clear();
}

void forgetStored(VpnConnection *c) {
  c->m_xauth_user.reset();
  c->m_xauth_password.reset();
}

int32_t askUser(VpnConnection *c, ikeXauthRequest *req, const char *message,
                ikeXauthContinuation cont) {
  PacketTunnelBridge::sharedInstance().askXAuthValuestoUI(std::string(message ? message : ""));
  // A request still parked from an earlier exchange (its SA was replaced) is never answered.
  if (c->m_xauth_reply_ctx && c->m_xauth_reply_ctx != req)
    IKE_xauthDropUserRequest(c->m_xauth_reply_ctx);
  // Parks the continuation with its request, so the answer can be given after this callback has
  // returned. An older request was dropped just above, so at most one is parked.
  c->m_xauth_reply = reinterpret_cast<XauthReplyFn>(cont);
  c->m_xauth_reply_ctx = req;
  c->m_xauth_drop = IKE_xauthDropUserRequest;
  IKE_ikeSettings()->exchangeTimeout = 180;
  return STATUS_IKE_PENDING;
}

void handOut(VpnConnection *c, const char **user, const char **password) {
  wipeAnswer();
  // value_or looks only at presence: an m_user_text that is set but empty still wins over
  // m_xauth_user.
  g_user = c->m_user_text.value_or(c->m_xauth_user.value_or(""));
  g_password = c->m_password_text.value_or(c->m_xauth_password.value_or(""));
  if (user)
    *user = g_user.c_str();
  if (password)
    *password = g_password.c_str();
}

}  // namespace

// Returns 0 when answered at once and STATUS_IKE_PENDING when the user is asked. With
// m_save_password 0 a stored pair serves one request, and the next one asks. With 1 and token
// login it always asks. Otherwise the stored pair is handed out each time, and the user is asked
// only if either half is missing.
int32_t xauth_cbh(ikeXauthRequest *req, const char **user, const char **password, const char **,
                  const char **, const char **, const char *message, const char *,
                  ikeXauthContinuation cont) {
  VpnConnection *c = g_vpnconnection;
  if (!c)
    return ERR_BAD_ARGUMENT;
  if (!user && !password) {
    // A SET carrying a MESSAGE only shows it.
    CLOG(kLogInfo, "XAuth message from gateway: %s", message ? message : "");
    return 0;
  }
  if (!cont)
    return ERR_BAD_ARGUMENT;
  PacketTunnelBridge::sharedInstance().noteCredentialsRequested();
  if (c->m_save_password == 0) {
    if (c->m_xauth_user && c->m_xauth_password) {
      CLOG(kLogInfo, "Providing username and password present in VPN Connection");
      // Has to run before forgetStored, which empties the optionals that handOut reads. The
      // returned pointers stay valid because they refer to g_user and g_password, not to the
      // connection.
      handOut(c, user, password);
      // Used once: a repeated request (a wrong password) asks the user.
      forgetStored(c);
      return 0;
    }
    CLOG(kLogInfo, "asking xauth to user");
    return askUser(c, req, message, cont);
  }
  if (PacketTunnelBridge::sharedInstance().isTokenAuth() && c->m_save_password == 1) {
    CLOG(kLogInfo, "doAuthPrompt YES");
    // With token login a stored pair is discarded, not tried.
    forgetStored(c);
    return askUser(c, req, message, cont);
  }
  if (c->m_xauth_user && c->m_xauth_password) {
    CLOG(kLogInfo, "Providing username and password present in VPN Connection");
    IKE_ikeSettings()->exchangeTimeout = 40;
    CLOG(kLogInfo, "Increased XAuth timeout to - %d", 40);
    handOut(c, user, password);
    return 0;
  }
  CLOG(kLogError, "Xauth will fail. Username or Password is NULL. UI will show Xauth dialog");
  CLOG(kLogInfo, "asking xauth to user");
  return askUser(c, req, message, cont);
}

void eap_mschapv2_getid(const char **id, uint32_t *len) {
  VpnConnection *c = g_vpnconnection;
  if (!c || !c->m_user_text) {
    CLOG(kLogDebug, "strAuthUserName is NULL");
    return;
  }
  g_user = *c->m_user_text;
  if (id)
    *id = g_user.c_str();
  if (len)
    *len = static_cast<uint32_t>(g_user.size());
}

void eap_mschapv2_getcred(const char **user, uint8_t *userLen, char **password, uint8_t *pwLen) {
  VpnConnection *c = g_vpnconnection;
  PacketTunnelBridge::sharedInstance().noteCredentialsRequested();
  if (!c || !c->m_user_text)
    return;
  g_user = *c->m_user_text;
  if (user)
    *user = g_user.c_str();
  if (userLen)
    *userLen = static_cast<uint8_t>(g_user.size() & 0xFF);
  // Unlike the user name, which points into g_user, the password is a fresh strdup copy that
  // belongs to the caller and is released with free.
  if (c->m_xauth_password && password) {
    *password = strdup(c->m_xauth_password->c_str());
    if (pwLen)
      *pwLen = static_cast<uint8_t>(c->m_xauth_password->size() & 0xFF);
  }
}

namespace {
// cap leaves out the closing zero, so buf must hold cap + 1 bytes: 127 for the EAP-TLS callers,
// 256 for the PPK ones. With cap 255, a 300-byte value is cut to 255 bytes, the zero goes to
// buf[255] and len becomes 255. An unset value leaves buf and len untouched.
void copyCut(const std::optional<std::string> &v, char *buf, uint32_t *len, size_t cap) {
  if (!v || !buf)
    return;
  size_t n = v->size() < cap ? v->size() : cap;
  std::memcpy(buf, v->data(), n);
  buf[n] = 0;
  if (len)
    *len = static_cast<uint32_t>(n);
}
}  // namespace

void eap_tls_getid(char *buf, uint32_t *len) {
  VpnConnection *c = g_vpnconnection;
  if (c && c->m_conn_data)
    copyCut(c->m_conn_data->m_tls_identity, buf, len, 126);
}

void eap_tls_getcn(char *buf, uint32_t *len) {
  // Zeroed first because copyCut leaves len alone when there is no identity; eap_tls_getid keeps
  // the caller's value in that case.
  if (len)
    *len = 0;
  VpnConnection *c = g_vpnconnection;
  if (c && c->m_conn_data)
    copyCut(c->m_conn_data->m_tls_identity, buf, len, 126);
}

void pq_getPPKId(char *buf, uint32_t *len) {
  VpnConnection *c = g_vpnconnection;
  if (c)
    copyCut(c->m_ppk_id, buf, len, 255);
}

void pq_getPPKVal(char *buf, uint32_t *len) {
  VpnConnection *c = g_vpnconnection;
  if (c)
    copyCut(c->m_ppkValue, buf, len, 255);
}

void pq_use_PPK(uint32_t *mode) {
  VpnConnection *c = g_vpnconnection;
  // 2 stands unless both the id and the value are set and non-empty, so an id with an empty value
  // still gives 2.
  uint32_t m = 2;
  if (c && c->m_ppk_id && c->m_ppkValue) {
    if (!c->m_ppk_id->empty() && !c->m_ppkValue->empty()) {
      m = 1;
      CLOG(kLogDebug, "PPK is configured at client");
    } else {
      CLOG(kLogDebug, "PPK ID or PPK_Val is not configured at client");
    }
  } else {
    CLOG(kLogDebug, "PPK id/value is not configured at client");
  }
  if (mode)
    *mode = m;
}

// Clears only the copies held in this file; the values stored on the connection stay, and a later
// handOut can fill the copies again.
void credentials_forget_answer() { wipeAnswer(); }
