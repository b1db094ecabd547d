// An ECDSA signature made by the host (keychain key or card) reaches the SIG payload as r || s
// of the key's coordinate length, and verifies.
#include "ike/cert/ike_cert.h"
#include "ike/engine_hooks.h"
#include "support/certificates/kovaplugin_cert.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/ikeglue/ike_glue.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace {

// The signing callback has no context argument, so the key under test sits in this global. The
// loop sets it before the callback can run and frees it at the end of the pass.
EVP_PKEY *g_key = nullptr;

// Plays the host: signs the digest and hands back a malloc'd DER signature through out. The first
// EVP_PKEY_sign call, with no output buffer, gives an upper bound to allocate; the second sets n
// to the length really written, which can be smaller, so the return value must be read after it.
int32_t hostSign(const uint8_t *hash, uint16_t len, uint8_t **out) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(g_key, nullptr);
  size_t n = 0;
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_sign(ctx, nullptr, &n, hash, len);
  *out = static_cast<uint8_t *>(std::malloc(n));
  EVP_PKEY_sign(ctx, *out, &n, hash, len);
  EVP_PKEY_CTX_free(ctx);
  return static_cast<int32_t>(n);
}

TEST(EcHostSignature, CoordinatesFollowTheKeySize) {
  // The second number is the field size in whole bytes: 521 bits need 66 bytes, so P-521 must give
  // a signature of 132.
  for (auto [curve, coord] : {std::pair{"P-256", 32}, std::pair{"P-384", 48}, std::pair{"P-521", 66}}) {
    g_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    VpnConnection conn;
    conn.m_conn_data = new ConnectionData();
    conn.m_conn_data->m_key_kind = 2;
    conn.m_conn_data->m_sign_len = coord;  // what the identity set-up stores for an EC key
    // conn lives on the stack of this pass, so the global is cleared again before conn goes out of
    // scope.
    g_vpnconnection = &conn;
    IkeGlueHost host{};
    host.getsign = hostSign;
    set_ike_glue_host(host);
    // The provider's signature hooks, the rest plain.
    IkeCustomHooks hooks = ike_test::plainEngineHooks();
    hooks.getSignatureLength = IKE_CUSTOM_getSignatureLength;
    hooks.getSignature = IKE_CUSTOM_getSignature;
    hooks.getECMethod = IKE_CUSTOM_getECMethod;
    IKE_setCustomHooks(hooks);
    uint8_t hash[32];
    std::memset(hash, 0x5A, sizeof hash);
    uint8_t sig[256];
    int32_t n = IKE_certSign(hash, sizeof hash, sig, sizeof sig);
    ASSERT_EQ(n, 2 * coord) << curve;
    // OpenSSL verifies ECDSA signatures in DER form, so r || s is converted back first.
    uint8_t *der = nullptr;
    int32_t dl = convertIEEEP1363ToDER(n, sig, &der);
    ASSERT_GT(dl, 0);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(g_key, nullptr);
    EVP_PKEY_verify_init(ctx);
    EXPECT_EQ(EVP_PKEY_verify(ctx, der, size_t(dl), hash, sizeof hash), 1) << curve;
    EVP_PKEY_CTX_free(ctx);
    std::free(der);
    set_ike_glue_host(IkeGlueHost{});
    IKE_setCustomHooks(IkeCustomHooks{});
    g_vpnconnection = nullptr;
    delete conn.m_conn_data;
    conn.m_conn_data = nullptr;
    EVP_PKEY_free(g_key);
  }
}

} // namespace
