// Hex, bit and number conversions, the CAVS line parser, zeroing allocation and the digest
// selector shared by the validation tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
int hex_to_byteval(const char *hex, uint8_t *out);
void byteval_to_hex(uint8_t v, char *out, char base);
// out needs 2 * count + 1 characters, so 3 bytes take 7.
void to_hex_str(char *out, const uint8_t *in, int count);
void to_hex_str_cap(char *out, const uint8_t *in, int count);
char *bin2hex(const uint8_t *in, size_t count, char *out, size_t outSize);
// The caller releases the result with free; null means the allocation failed.
char *bin2hex_m(const uint8_t *in, size_t count, char **out);
// Returns the number of bytes written, or -1; out must hold one byte per two digits, rounded up.
int hex2bin(const char *text, uint8_t *out);
uint8_t *hex2bin_m(const char *text, long *count);
int from_hex_str(uint8_t *out, int size, const char *text);
int bin2bint(const uint8_t *in, int bits, char *out);
uint32_t hexToUbyte4(const uint8_t *in, int count);
// name and value point into work, which must hold all of line with its terminator and outlive
// them.
int parse_line2(char **name, char **value, char *work, const char *line, int warn);
int parse_line(char **name, char **value, char *work, const char *line);
void OutputValue(const char *name, const uint8_t *buf, int len, FILE *f, int bitmode);
void *fips_ZAlloc(size_t size);
void fips_ZFREE(void *buf, size_t size);
int sha_calcMD(uint8_t *out, int mdLen, const uint8_t *msg, size_t len);
}
