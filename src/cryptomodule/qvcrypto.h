// Exported entries of libqvcrypto.so: the self-test status, the logging hook and the
// algorithm-test runner with every test family.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

// Self test
int32_t qvcrypto_selfTestStatus(void);   // 0 passed; else the failing test's status
int32_t qvcrypto_runSelfTest(void);      // reads the force-fail file, runs the self test again
const char *qvcrypto_forcedTest(void);   // keyword of the forced test, or ""
void FIPS_SetForceFailFromFile(void);    // reads the force-fail file's first line
int32_t FIPS_powerupSelfTest(void);      // clears the status, runs every test, stores the outcome

// Logging hook
typedef int32_t (*veska_line_logger)(uint32_t level, const char *fmt, ...);
typedef int32_t (*veska_fragment_logger)(int32_t fd, const char *text, int32_t len, void *ctx);
typedef void (*veska_log_sink)(const char *line);
void setVeskaLoggingFunctions(veska_line_logger line, veska_fragment_logger fragment);
int32_t log_veska(uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t log_buffer_veska(int32_t fd, const char *text, int32_t len, void *ctx);
int32_t log_buffer_veska_default(int32_t fd, const char *text, int32_t len, void *ctx);
// Where finished lines go (default: standard error with time and process prefix).
void qvcrypto_setLogSink(veska_log_sink sink);
// Routes the kit's debug console through this hook (done at load).
void qvcrypto_installConsoleHooks(void);

// Runner
int32_t processFipsAlgFile(int argc, char **argv);
char **create_argv(const char *line, const char *delim, int *count);
void free_argv(char **argv, int count);
int32_t runAlgTest(int argc, char **argv);

// Families
int32_t tdea_kat_mmt(const char *in, const char *out);
int32_t tdea_mct_cbc_test(const char *in, const char *out);
int32_t tdeaCBC_crypt_buf(int encrypt, const uint8_t *key, uint8_t *iv, uint8_t *out,
                          int32_t *outLen, int32_t outCap, const uint8_t *in, int32_t inLen);
void tdea_mct_next_keys(uint8_t *key, const uint8_t *out3, const uint8_t *out2,
                        const uint8_t *out1, int distinctKeys);
uint8_t odd_parity(uint8_t b);
int32_t sha_test(const char *in, const char *out);
int32_t hmac_test(const char *in, const char *out);
int32_t rng_vst(const char *in, const char *out);
int32_t rng_mct(const char *in, const char *out);
int32_t drbg_ctr(const char *in, const char *out);
int32_t drbg_ctr_health(const char *in, const char *out);
int32_t drbg_ecc(const char *in, const char *out);
int32_t ikev1_dsa_psk_test(const char *in, const char *out);
int32_t ikev2_test(const char *in, const char *out);
int32_t aes_kat_mmt(const char *in, const char *out);
int32_t aes_cbc_mct_test(const char *in, const char *out);
int32_t aes_ctr_test(const char *in, const char *out);
int32_t aes_gcm_gev_test(const char *in, const char *out);
int32_t aes_ccm(const char *in, const char *out);
int32_t aesCBC_crypt_buf(int encrypt, const uint8_t *key, int32_t keyLen, uint8_t *iv,
                         uint8_t *out, int32_t *outLen, int32_t outCap, const uint8_t *in,
                         int32_t inLen);
void aes_mct_next_key(uint8_t *key, int32_t keyLen, const uint8_t *prev, const uint8_t *last);
int32_t rsa_siggen_test(const char *in, const char *out);
int32_t rsa_sigver_test(const char *in, const char *out);
int32_t rsa_keygen_test(const char *in, const char *out);
int32_t rsa_siggen_comp_test(const char *in, const char *out);
int32_t rsa_sp1_test(const char *in, const char *out);
typedef struct RSAKey RSAKey;
int32_t myRSA_generateKey_FIPS_consistancy_test(RSAKey *key);
int32_t dsa_pqg_test(const char *in, const char *out, int exout);
int32_t dsa_keypair_test(const char *in, const char *out, int exout);
int32_t dsa_keypair_test_legacy(const char *in, const char *out, int exout);
int32_t ecdsa_keypair_test(const char *in, const char *out);
int32_t ecdsa_pkv_test(const char *in, const char *out);
int32_t ecdsa_siggen_test(const char *in, const char *out);
int32_t ecdsa_sigver_test(const char *in, const char *out);
int32_t kas_dh_ssc_test(const char *in, const char *out, int exout);
int32_t kas_dh_test(const char *in, const char *out, int exout);
int32_t kas_ecdh_ssc_test(const char *in, const char *out, int exout);
int32_t kas_ecdh_test(const char *in, const char *out, int exout);

extern int kas_dh_is_init;
extern int kas_dh_is_verify;
extern int kas_ecdh_is_init;
extern int kas_ecdh_is_verify;
}
