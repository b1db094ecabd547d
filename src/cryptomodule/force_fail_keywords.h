// The keywords of the force-fail file, one per power-up test, in the order the self test runs
// them. The file's first line names the one test to fail; the longest keyword that begins the
// line wins. Shared by the self test and its tests.
#pragma once

namespace kova::cryptomodule {

inline constexpr const char *kForceFailKeywords[] = {
    "FIPS_FORCE_FAIL_RNG_TEST",          "FIPS_FORCE_FAIL_CRNG_TEST",
    "FIPS_FORCE_FAIL_SHA1_TEST",         "FIPS_FORCE_FAIL_SHA256_TEST",
    "FIPS_FORCE_FAIL_SHA384_TEST",       "FIPS_FORCE_FAIL_SHA512_TEST",
    "FIPS_FORCE_FAIL_HMAC_SHA1_TEST",    "FIPS_FORCE_FAIL_HMAC_SHA256_TEST",
    "FIPS_FORCE_FAIL_HMAC_SHA384_TEST",  "FIPS_FORCE_FAIL_HMAC_SHA512_TEST",
    "FIPS_FORCE_FAIL_AES_CBC_ENC_TEST",  "FIPS_FORCE_FAIL_AES_CBC_DEC_TEST",
    "FIPS_FORCE_FAIL_3DES_CBC_ENC_TEST", "FIPS_FORCE_FAIL_3DES_CBC_DEC_TEST",
    "FIPS_FORCE_FAIL_ECDSA_TEST",        "FIPS_FORCE_FAIL_ECDSA_PWC_TEST",
    "FIPS_FORCE_FAIL_RSA_TEST",          "FIPS_FORCE_FAIL_RSA_PWC_TEST",
    "FIPS_FORCE_FAIL_DH_TEST",           "FIPS_FORCE_FAIL_ECDH_P256_TEST",
    "FIPS_FORCE_FAIL_ECDH_P384_TEST",    "FIPS_FORCE_FAIL_RSA_WRAPPER_TEST",
    "FIPS_FORCE_FAIL_CTRDRBG_TEST",      "FIPS_FORCE_FAIL_CTRDRBG_ENTROPY_TEST"};

}  // namespace kova::cryptomodule
