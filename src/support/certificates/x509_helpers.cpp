/*
 * Parses certificates, reads their fields, and validates a leaf against a trust store built afresh
 * for each verification. The store combines the library's hashed folder, the system bundle and the
 * files of the trust folder. Only the parsed bundle is kept between calls, in a cache guarded by a
 * mutex. Results are handed out as owning pointers or copies, while helper certificates are
 * borrowed for the length of one call. Functions that may leave entries in OpenSSL's per-thread
 * error queue on an expected failure clear it, so later callers do not read stale errors.
 */
#include "support/certificates/x509_helpers.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <openssl/pem.h>

namespace kova::certs {

X509Ptr parseDer(const uint8_t *der, size_t len) {
  if (!der || !len)
    return nullptr;
  const unsigned char *p = der;
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(len));
  // d2i_X509 moves p past what it consumed, so p short of the end means trailing bytes. A 900-byte
  // certificate in a 905-byte buffer is refused.
  if (x && p != der + len) {
    X509_free(x);
    x = nullptr;
  }
  ERR_clear_error();
  return X509Ptr(x);
}

X509Ptr parseDer(const Bytes &der) { return parseDer(der.data(), der.size()); }

ParsedCertificates::ParsedCertificates(const std::vector<Bytes> &ders) {
  for (const Bytes &d : ders)
    add(d.data(), d.size());
}

void ParsedCertificates::add(const uint8_t *der, size_t len) {
  // raw_ borrows the pointer that owned_ keeps alive; both grow together, and input that does not
  // parse adds to neither.
  if (X509Ptr x = parseDer(der, len)) {
    raw_.push_back(x.get());
    owned_.push_back(std::move(x));
  }
}

Bytes toDer(X509 *x) {
  // The first call only measures; the second writes into the buffer and advances p, which is why a
  // copy of the data pointer is passed.
  int n = x ? i2d_X509(x, nullptr) : -1;
  if (n <= 0)
    return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char *p = out.data();
  i2d_X509(x, &p);
  return out;
}

std::vector<std::string> nameEntries(const X509_NAME *name, int nid) {
  std::vector<std::string> out;
  int idx = -1;
  // Each search resumes after idx, so starting at -1 includes entry 0, and a negative result ends
  // the loop. Repeated attributes come out in the order they have in the name.
  while (name && (idx = X509_NAME_get_index_by_NID(name, nid, idx)) >= 0) {
    ASN1_STRING *v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, v);
    // A negative length means the conversion failed and nothing was allocated; that entry is
    // skipped.
    if (n >= 0) {
      out.emplace_back(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  return out;
}

std::optional<std::string> nameEntry(const X509_NAME *name, int nid, bool last) {
  auto all = nameEntries(name, nid);
  if (all.empty())
    return std::nullopt;
  return last ? all.back() : all.front();
}

std::string serialHex(X509 *x) {
  BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  // The hex text has two digits per byte, so serial 10 gives "0A". Both free calls below accept
  // null, so a failed step simply yields an empty string.
  char *h = bn ? BN_bn2hex(bn) : nullptr;
  std::string out = h ? h : "";
  OPENSSL_free(h);
  BN_free(bn);
  return out;
}

std::optional<int64_t> unixTime(const ASN1_TIME *t) {
  struct tm tm {};
  // The null test matters because ASN1_TIME_to_tm takes null to mean the current time. The fields
  // it fills are in UTC, hence timegm, which ignores the local time zone.
  if (!t || !ASN1_TIME_to_tm(t, &tm))
    return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

std::string trustFolder() {
  // In secure mode (file capabilities) no environment moves the trust anchors.
  if (const char *d = secure_getenv("KOVA_TRUST_DIR"); d && *d)
    return d;
  const char *sys = secure_getenv("KOVA_SYSCONFDIR");
  return std::string(sys && *sys ? sys : "/etc/Tarvena") + "/trust";
}

// The system's bundle file, parsed once per version of the file: a store is made for every check,
// and parsing the whole bundle each time costs far more than the check itself.
struct BundleCache {
  std::mutex m;
  std::string path;
  struct timespec mtime {};
  // No real file has size -1, so the first lookup cannot match and loads the bundle.
  off_t size = -1;
  ino_t inode = 0;
  std::vector<X509Ptr> certs;
};

static void addSystemBundle(X509_STORE *store) {
  const char *fromEnv = secure_getenv(X509_get_default_cert_file_env());
  const std::string path = fromEnv && *fromEnv ? fromEnv : X509_get_default_cert_file();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return;
  static BundleCache cache;
  // Held until the certificates have been added to the store, since another thread could otherwise
  // clear the list during that loop.
  std::lock_guard<std::mutex> lock(cache.m);
  // Path, size, inode and modification time must all match. The inode also catches a bundle
  // replaced by renaming another file over it, even when size and time are equal.
  if (cache.path != path || cache.size != st.st_size || cache.inode != st.st_ino ||
      cache.mtime.tv_sec != st.st_mtim.tv_sec || cache.mtime.tv_nsec != st.st_mtim.tv_nsec) {
    cache.certs.clear();
    if (BIO *in = BIO_new_file(path.c_str(), "r")) {
      // Read as the library's file lookup reads it ("TRUSTED CERTIFICATE" entries included).
      STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
        if (X509_INFO *info = sk_X509_INFO_value(infos, i); info->x509) {
          // Ownership moves to the cache; clearing the field stops the pop_free below from
          // releasing the certificate a second time.
          cache.certs.emplace_back(info->x509);
          info->x509 = nullptr;
        }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
      BIO_free(in);
    }
    cache.path = path;
    cache.size = st.st_size;
    cache.inode = st.st_ino;
    cache.mtime = st.st_mtim;
  }
  // The store takes its own reference, so it stays valid when the cache is later reloaded.
  for (const X509Ptr &x : cache.certs)
    X509_STORE_add_cert(store, x.get());
}

// What the library's default paths give, the bundle from the cache: the hashed folder is read
// lazily by the store itself.
static void addSystemTrust(X509_STORE *store) {
  if (X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
  addSystemBundle(store);
  ERR_clear_error();
}

X509_STORE *newTrustStore() {
  X509_STORE *store = X509_STORE_new();
  if (!store)
    return nullptr;
  addSystemTrust(store);
  std::string dir = trustFolder();
  // A folder that cannot be opened adds no anchors and is not an error.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.')
        continue;
      std::string p = dir + "/" + e->d_name;
      if (FILE *f = std::fopen(p.c_str(), "rb")) {
        // PEM is tried first; the failed attempt has moved the file position, so the rewind is
        // needed before reading the same file as DER. One certificate is taken from each file.
        X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        if (!x) {
          std::rewind(f);
          x = d2i_X509_fp(f, nullptr);
        }
        std::fclose(f);
        if (x) {
          X509_STORE_add_cert(store, x);
          // Drops only this function's reference; the store holds its own.
          X509_free(x);
        }
      }
    }
    closedir(d);
  }
  ERR_clear_error();
  return store;
}

int verifyWithStore(X509 *leaf, const std::vector<X509 *> &helpers, std::vector<X509Ptr> *chainOut,
                    std::string *why) {
  if (!leaf)
    return -1;
  X509_STORE *store = newTrustStore();
  X509_STORE_CTX *ctx = X509_STORE_CTX_new();
  STACK_OF(X509) *untrusted = sk_X509_new_null();
  // Stays -1 if an allocation or the context setup fails, so only a completed verification can
  // give 0.
  int result = -1;
  if (store && ctx && untrusted) {
    for (X509 *h : helpers)
      if (h)
        sk_X509_push(untrusted, h);
    if (X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1) {
      X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_X509_STRICT);
      int ok = X509_verify_cert(ctx);
      if (ok == 1) {
        result = 0;
        STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx);
        // A signature made with MD5 proves nothing; refuse it anywhere in the chain.
        for (int i = 0; i < sk_X509_num(chain) - 1; ++i) {
          int mdnid = 0, pknid = 0;
          if (X509_get_signature_info(sk_X509_value(chain, i), &mdnid, &pknid, nullptr, nullptr) &&
              (mdnid == NID_md5 || mdnid == NID_md5_sha1)) {
            result = -X509_V_ERR_CA_MD_TOO_WEAK;
            if (why)
              *why = "MD5 signature in chain";
          }
        }
        if (result == 0 && chainOut) {
          chainOut->clear();
          for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509 *c = sk_X509_value(chain, i);
            // The chain belongs to the context and goes away with it, so each certificate handed
            // out needs its own reference.
            X509_up_ref(c);
            chainOut->emplace_back(c);
          }
        }
      } else {
        int err = X509_STORE_CTX_get_error(ctx);
        // OpenSSL's codes are positive and are negated here: an expired certificate, code 10,
        // returns -10.
        result = err > 0 ? -err : -1;
        if (why)
          *why = X509_verify_cert_error_string(err);
      }
    }
  }
  // Frees the stack alone; the certificates in it still belong to the caller of this function.
  sk_X509_free(untrusted);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return result;
}

} // namespace kova::certs
