// Turns a protected IKE preshared key (hex of an IV followed by CBC ciphertext, under
// three-key Triple DES or AES-256) into the plain key text. No padding is removed.
#pragma once

#include <cstdint>

extern "C" {
// New zero-terminated text (caller frees with free()), or NULL.
char *zarvoDecryptBuffer(const char *protectedText);
char *zarvoAESDecryptBuffer(const char *protectedText);
// 0 on success; -9000 without a cipher context or key material; negative on other failures.
int32_t zarvoDecryptVeska(uint8_t *bytes, int32_t length, uint8_t *out, int32_t outSize);
int32_t zarvoAESDecryptVeska(uint8_t *bytes, int32_t length, uint8_t *out, int32_t outSize);
// 0, or -1 when the text has fewer than 2 characters or out is smaller than length / 2 + 1.
int32_t zarvoStrToByte(const char *text, int32_t length, uint8_t *out, int32_t outSize);
// 0, or -1 when out is smaller than 2 * count + 1.
int32_t zarvoByteToStr(const uint8_t *bytes, int32_t count, char *out, int32_t outSize);
}
