/*
 * Converts between bytes, hex text, bit text and integers, splits "name = value" lines, and wraps
 * zeroed memory and digests for C callers. The hex encoders that fill a buffer share
 * byteval_to_hex, and the decoders rely on hexDigitValue being negative for a non-digit. No state
 * is kept between calls. Failure is signalled differently from one function to the next (-6000,
 * -1, null or 0), and 0 means success in some and failure in others, so check the one being
 * called.
 */
#include "cryptomodule/fipstest_helper.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "kit/acvp/acvp_crypto.h"
#include "kit/common/hex.h"

using kova::kit::hexDigitValue;

extern "C" {

int hex_to_byteval(const char *hex, uint8_t *out) {
  if (!hex || !out) return -6000;
  int hi = hexDigitValue(hex[0]);
  if (hi < 0) return -6000;
  *out = static_cast<uint8_t>(hi << 4);
  // The second character is read only after the first proved to be a digit, so an empty string is
  // not read past its end. On failure here *out already holds the high half.
  int lo = hexDigitValue(hex[1]);
  if (lo < 0) return -6000;
  *out = static_cast<uint8_t>((hi << 4) | lo);
  return 0;
}

// base is the letter for ten, 'a' or 'A': 0x3F with 'a' gives '3' and 'a' + 15 - 10 = 'f'. No
// terminator is written.
void byteval_to_hex(uint8_t v, char *out, char base) {
  int hi = v >> 4, lo = v & 15;
  out[0] = static_cast<char>(hi < 10 ? '0' + hi : base + hi - 10);
  out[1] = static_cast<char>(lo < 10 ? '0' + lo : base + lo - 10);
}

void to_hex_str(char *out, const uint8_t *in, int count) {
  for (int i = 0; i < count; ++i) byteval_to_hex(in[i], out + 2 * i, 'a');
  // A negative count is taken as 0, giving an empty string.
  out[2 * (count > 0 ? count : 0)] = '\0';
}

void to_hex_str_cap(char *out, const uint8_t *in, int count) {
  for (int i = 0; i < count; ++i) byteval_to_hex(in[i], out + 2 * i, 'A');
  out[2 * (count > 0 ? count : 0)] = '\0';
}

char *bin2hex(const uint8_t *in, size_t count, char *out, size_t outSize) {
  // The room is checked before anything is written: 4 bytes need 2 * 4 + 1 = 9 characters.
  if (!out || outSize < 2 * count + 1) return nullptr;
  for (size_t i = 0; i < count; ++i) byteval_to_hex(in[i], out + 2 * i, 'A');
  out[2 * count] = '\0';
  return out;
}

char *bin2hex_m(const uint8_t *in, size_t count, char **out) {
  char *buf = static_cast<char *>(malloc(2 * count + 1));
  if (!buf) return nullptr;
  bin2hex(in, count, buf, 2 * count + 1);
  if (out) *out = buf;
  return buf;
}

int hex2bin(const char *text, uint8_t *out) {
  if (!text || !out) return -1;
  size_t L = strlen(text);
  if (L && text[L - 1] == '\n') --L;
  size_t i = 0;
  int n = 0;
  // An odd number of digits makes the first one a byte of its own, so "123" becomes 01 23 and
  // keeps its numeric value.
  if (L % 2 == 1) {
    int v = hexDigitValue(text[0]);
    if (v < 0) return -1;
    out[n++] = static_cast<uint8_t>(v);
    i = 1;
  }
  while (i < L && text[i] && text[i] != '\n') {
    int hi = hexDigitValue(text[i]);
    if (hi < 0) return -1;
    if (i + 1 >= L || !text[i + 1] || text[i + 1] == '\n') {
      out[n++] = static_cast<uint8_t>(hi);
      break;
    }
    int lo = hexDigitValue(text[i + 1]);
    if (lo < 0) return -1;
    out[n++] = static_cast<uint8_t>((hi << 4) | lo);
    i += 2;
  }
  return n;
}

uint8_t *hex2bin_m(const char *text, long *count) {
  if (!text) return nullptr;
  size_t len = strlen(text);
  // The spare byte keeps the request above zero even for empty text.
  uint8_t *buf = static_cast<uint8_t *>(calloc((len + 1) / 2 + 1, 1));
  if (!buf) return nullptr;
  int n = hex2bin(text, buf);
  // Bad text still returns a buffer, with *count set to -1.
  if (count) *count = n;
  return buf;
}

int from_hex_str(uint8_t *out, int size, const char *text) {
  if (!out || !text || size <= 0) return 0;
  if (*text == 'x') ++text;
  int d = 0;
  while (hexDigitValue(text[d]) >= 0) ++d;
  if (d == 0) return 0;
  // Only surplus zeros may be dropped: with size 2, "00123" loses one and gives 01 23, while
  // "10123" is refused.
  while (d > 2 * size) {
    if (*text != '0') return 0;
    ++text;
    --d;
  }
  memset(out, 0, static_cast<size_t>(size));
  // Right-aligns the value: "123" with size 4 starts at 4 - 2 = 2 and gives 00 00 01 23.
  int pos = size - (d + 1) / 2;
  int i = 0;
  if (d % 2) out[pos++] = static_cast<uint8_t>(hexDigitValue(text[i++]));
  for (; i < d; i += 2) out[pos++] = static_cast<uint8_t>((hexDigitValue(text[i]) << 4) | hexDigitValue(text[i + 1]));
  return 1;
}

int bin2bint(const uint8_t *in, int bits, char *out) {
  // Takes the highest bit of each byte first, so 0xA0 with bits = 3 gives "101".
  for (int i = 0; i < bits; ++i) out[i] = (in[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
  return bits;
}

uint32_t hexToUbyte4(const uint8_t *in, int count) {
  uint32_t v = 0;
  // Big-endian: 01 02 gives 0x0102 = 258. Past four bytes the earliest ones are shifted out.
  for (int i = 0; i < count; ++i) v = (v << 8) | in[i];
  return v;
}

int parse_line2(char **name, char **value, char *work, const char *line, int warn) {
  if (!name || !value || !work || !line) return 0;
  strcpy(work, line);
  char *eq = strchr(work, '=');
  if (!eq) return 0;
  size_t len = strlen(line);
  if (warn && (len == 0 || line[len - 1] != '\n')) fprintf(stderr, "Warning: missing EOL\n");
  char *n = work;
  while (*n && isspace(static_cast<unsigned char>(*n))) ++n;
  // Trims backwards from the first '=', so " Len = 16\n" yields "Len" and "16"; a later '=' stays
  // in the value.
  char *ne = eq;
  while (ne > n && isspace(static_cast<unsigned char>(ne[-1]))) --ne;
  *ne = '\0';
  char *v = eq + 1;
  while (*v && isspace(static_cast<unsigned char>(*v))) ++v;
  char *ve = v + strlen(v);
  while (ve > v && isspace(static_cast<unsigned char>(ve[-1]))) --ve;
  *ve = '\0';
  *name = n;
  *value = v;
  return 1;
}

int parse_line(char **name, char **value, char *work, const char *line) {
  return parse_line2(name, value, work, line, 1);
}

void OutputValue(const char *name, const uint8_t *buf, int len, FILE *f, int bitmode) {
  if (bitmode) {
    char *bits = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!bits) return;
    bin2bint(buf, len, bits);
    // bin2bint adds no terminator, so the precision has to bound the print.
    fprintf(f, "%s = %.*s\r\n", name, len, bits);
    free(bits);
    return;
  }
  fprintf(f, "%s = ", name);
  for (int i = 0; i < len; ++i) fprintf(f, "%02x", buf[i]);
  fputs("\r\n", f);
}

void *fips_ZAlloc(size_t size) { return calloc(size ? size : 1, 1); }

void fips_ZFREE(void *buf, size_t size) {
  if (!buf) return;
  // A plain memset just before free may be optimised away; OPENSSL_cleanse is not. size must cover
  // the whole buffer, as the rest is freed unwiped.
  OPENSSL_cleanse(buf, size);
  free(buf);
}

int sha_calcMD(uint8_t *out, int mdLen, const uint8_t *msg, size_t len) {
  using kova::acvp::Hash;
  Hash h;
  // The digest is chosen by its length in bytes, so 32 selects SHA-256.
  switch (mdLen) {
    case 20: h = Hash::Sha1; break;
    case 32: h = Hash::Sha256; break;
    case 48: h = Hash::Sha384; break;
    case 64: h = Hash::Sha512; break;
    default: return -6000;
  }
  kova::acvp::Bytes d;
  if (int32_t s = kova::acvp::digest(h, msg, len, d)) return s;
  memcpy(out, d.data(), d.size());
  return 0;
}
}
