/*
 * Turns IKE numbers, addresses and configuration attributes into text for the trace. The name
 * functions search constant tables and fall back to the decimal number, so an unknown value still
 * shows up. The attribute formatters build on them: a list is walked by IKE_travAttrs, whose
 * callback formats short values itself and passes longer ones to ike_format_cfgattr. Both paths
 * ask isSecretAttr before showing a value, so a new secret attribute type has to be added there.
 * The tables are read-only and no state is kept between calls.
 */
#include "ike/core/ike_print.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "ike/core/ike.h"

namespace {

struct Name {
  uint32_t num;
  const char *name;
};

// Linear search in which the first match wins; a value without an entry comes back as decimal
// text, so callers need no error case. The array size is deduced, so a table can grow without a
// count to update.
template <size_t N> std::string lookup(const Name (&t)[N], uint32_t v) {
  for (const auto &n : t)
    if (n.num == v)
      return n.name;
  return std::to_string(v);
}

const Name kIpProto[] = {{1, "icmp"}, {4, "ipip"}, {6, "tcp"}, {17, "udp"}, {50, "esp"}, {51, "ah"}, {58, "icmp6"}};
const Name kProto[] = {{1, "IKE"}, {2, "AH"}, {3, "ESP"}, {4, "COMP"}};
// IKEv1 and IKEv2 payloads can share this table because their numbers do not overlap: the IKEv1
// entries end at 21 and the IKEv2 ones start at 33. Names do repeat, as with SA for 1 and 33.
const Name kPayload[] = {
    {0, "None"},   {1, "SA"},    {2, "Prop"},   {3, "Tfm"},     {4, "KE"},    {5, "ID"},     {6, "CERT"},
    {7, "CR"},     {8, "HASH"},  {9, "SIG"},    {10, "NONCE"},  {11, "Notify"}, {12, "Delete"}, {13, "VID"},
    {14, "ATTR"},  {20, "NAT-D"}, {21, "NAT-OA"}, {33, "SA"},   {34, "KE"},   {35, "IDi"},   {36, "IDr"},
    {37, "CERT"},  {38, "CERTREQ"}, {39, "AUTH"}, {40, "NONCE"}, {41, "N"},    {42, "D"},     {43, "V"},
    {44, "TSi"},   {45, "TSr"},  {46, "E"},     {47, "CP"},     {48, "EAP"},  {132, "FGMT"}};
const Name kExchange[] = {{2, "Main"},         {4, "Aggr"},     {5, "Info"},
                          {6, "Cfg"},          {32, "Quick"},   {34, "IKE_SA_INIT"},
                          {35, "IKE_AUTH"},    {36, "CREATE_CHILD_SA"}, {37, "INFORMATIONAL"}};
const Name kNotify[] = {
    {1, "INVALID-PAYLOAD-TYPE"},      {2, "DOI-NOT-SUPPORTED"},        {3, "SITUATION-NOT-SUPPORTED"},
    {4, "INVALID-COOKIE"},            {5, "INVALID-MAJOR-VERSION"},    {6, "INVALID-MINOR-VERSION"},
    {7, "INVALID-EXCHANGE-TYPE"},     {8, "INVALID-FLAGS"},            {9, "INVALID-MESSAGE-ID"},
    {10, "INVALID-PROTOCOL-ID"},      {11, "INVALID-SPI"},             {12, "INVALID-TRANSFORM-ID"},
    {13, "ATTRIBUTES-NOT-SUPPORTED"}, {14, "NO-PROPOSAL-CHOSEN"},      {15, "BAD-PROPOSAL-SYNTAX"},
    {16, "PAYLOAD-MALFORMED"},        {17, "INVALID-KEY-INFORMATION"}, {18, "INVALID-ID-INFORMATION"},
    {19, "INVALID-CERT-ENCODING"},    {20, "INVALID-CERTIFICATE"},     {21, "CERT-TYPE-UNSUPPORTED"},
    {22, "INVALID-CERT-AUTHORITY"},   {23, "INVALID-HASH-INFORMATION"}, {24, "AUTHENTICATION-FAILED"},
    {25, "INVALID-SIGNATURE"},        {26, "ADDRESS-NOTIFICATION"},    {27, "NOTIFY-SA-LIFETIME"},
    {28, "CERTIFICATE-UNAVAILABLE"},  {29, "UNSUPPORTED-EXCHANGE-TYPE"}, {30, "UNEQUAL-PAYLOAD-LENGTHS"},
    {16384, "CONNECTED"},             {24576, "RESPONDER-LIFETIME"},   {24577, "REPLAY-STATUS"},
    {24578, "INITIAL-CONTACT"},       {36136, "R-U-THERE"},            {36137, "R-U-THERE-ACK"}};
// Kept apart from kNotify because the two versions reuse numbers with other meanings: 16384 is
// CONNECTED there but INITIAL_CONTACT here.
const Name kNotify2[] = {
    {1, "UNSUPPORTED_CRITICAL_PAYLOAD"}, {4, "INVALID_IKE_SPI"},       {5, "INVALID_MAJOR_VERSION"},
    {7, "INVALID_SYNTAX"},               {9, "INVALID_MESSAGE_ID"},    {11, "INVALID_SPI"},
    {14, "NO_PROPOSAL_CHOSEN"},          {17, "INVALID_KE_PAYLOAD"},   {24, "AUTHENTICATION_FAILED"},
    {34, "SINGLE_PAIR_REQUIRED"},        {35, "NO_ADDITIONAL_SAS"},    {36, "INTERNAL_ADDRESS_FAILURE"},
    {37, "FAILED_CP_REQUIRED"},          {38, "TS_UNACCEPTABLE"},      {39, "INVALID_SELECTORS"},
    {40, "UNACCEPTABLE_ADDRESSES"},      {41, "UNEXPECTED_NAT_DETECTED"},
    {16384, "INITIAL_CONTACT"},          {16385, "SET_WINDOW_SIZE"},   {16386, "ADDITIONAL_TS_POSSIBLE"},
    {16387, "IPCOMP_SUPPORTED"},         {16388, "NAT_DETECTION_SOURCE_IP"},
    {16389, "NAT_DETECTION_DESTINATION_IP"}, {16390, "COOKIE"},        {16391, "USE_TRANSPORT_MODE"},
    {16392, "HTTP_CERT_LOOKUP_SUPPORTED"}, {16393, "REKEY_SA"},        {16394, "ESP_TFC_PADDING_NOT_SUPPORTED"},
    {16395, "NON_FIRST_FRAGMENTS_ALSO"}, {16396, "MOBIKE_SUPPORTED"},  {16397, "ADDITIONAL_IP4_ADDRESS"},
    {16398, "ADDITIONAL_IP6_ADDRESS"},   {16399, "NO_ADDITIONAL_ADDRESSES"}, {16400, "UPDATE_SA_ADDRESSES"},
    {16401, "COOKIE2"},                  {16402, "NO_NATS_ALLOWED"},   {16403, "AUTH_LIFETIME"},
    {16435, "IKEV2_USE_PPK"},            {16436, "IKEV2_PPK_IDENTITY"}, {16437, "IKEV2_NO_PPK_AUTH"}};
const Name kP1AttrType[] = {{1, "ENCR"},       {2, "HASH"},        {3, "AUTH"},          {4, "GROUP"},
                            {5, "GROUP-TYPE"}, {11, "LIFE-TYPE"}, {12, "LIFE-DURATION"}, {14, "KEY-LENGTH"}};
const Name kEncr[] = {{1, "DES"}, {3, "BLOWFISH"}, {5, "3DES"}, {7, "AES"}};
const Name kHash[] = {{1, "MD5"}, {2, "SHA1"}, {4, "SHA2-256"}, {5, "SHA2-384"}, {6, "SHA2-512"}};
const Name kAuth[] = {{1, "PRESHARED-KEY"}, {3, "RSA-SIG"},   {8, "ECDSA-SIG"},
                      {9, "ECDSA-256"},     {10, "ECDSA-384"}, {11, "ECDSA-521"}};
const Name kGroup[] = {{1, "MODP768"},   {2, "MODP1024"},  {5, "MODP1536"},  {14, "MODP2048"},
                       {15, "MODP3072"}, {16, "MODP4096"}, {17, "MODP6144"}, {18, "MODP8192"},
                       {19, "ECP256"},   {20, "ECP384"},   {21, "ECP521"},   {25, "ECP192"},
                       {26, "ECP224"}};
const Name kGroupType[] = {{1, "MODP"}, {2, "ECP"}, {3, "EC2N"}};
const Name kP2Auth[] = {{1, "HMAC-MD5"},      {2, "HMAC-SHA1"},     {5, "HMAC-SHA2-256"},
                        {6, "HMAC-SHA2-384"}, {7, "HMAC-SHA2-512"}, {9, "AES-XCBC-MAC"}};
const Name kEncap[] = {{1, "TUNNEL"},          {2, "TRANSPORT"},         {3, "UDP-TUNNEL"},
                       {4, "UDP-TRANSPORT"},   {61443, "UDP-TUNNEL-DRAFTS"}, {61444, "UDP-TRANSPORT-DRAFTS"}};
const Name kAhTfm[] = {{2, "AH-MD5"}, {3, "AH-SHA"}, {5, "AH-SHA2-256"}, {6, "AH-SHA2-384"}, {7, "AH-SHA2-512"}, {9, "AH-AES-XCBC"}};
const Name kEspTfm[] = {{2, "ESP-DES"},       {3, "ESP-3DES"},      {7, "ESP-BLOWFISH"},  {11, "ESP-NULL"},
                        {12, "ESP-AES"},      {13, "ESP-AES-CTR"},  {18, "ESP-AES-GCM-8"}, {19, "ESP-AES-GCM-12"},
                        {20, "ESP-AES-GCM-16"}, {23, "ESP-AES-GMAC"}};
// Two numbers may map to one name, as 5 and 105 do, so the text does not tell which number was
// received.
const Name kCfgType[] = {{1, "CFG_REQUEST"}, {2, "CFG_REPLY"}, {3, "CFG_SET"}, {4, "CFG_ACK"},
                         {5, "CFG_AUTH_OK"}, {105, "CFG_AUTH_OK"}, {6, "CFG_AUTH_FAILED"}, {106, "CFG_AUTH_FAILED"}};
// Several number ranges carry the same attributes: PASSCODE is 16, 104 and 16523. Code that treats
// an attribute specially must list each of its numbers, as isSecretAttr does.
const Name kCfgAttr[] = {
    {1, "IP4_ADDRESS"},   {2, "IP4_NETMASK"},    {3, "IP4_DNS"},     {4, "IP4_NBNS"},     {5, "ADDR_EXP"},
    {6, "IP4_DHCP"},      {7, "APP_VER"},        {8, "IP6_ADDRESS"}, {9, "IP6_NETMASK"},  {10, "IP6_DNS"},
    {11, "IP6_NBNS"},     {12, "IP6_DHCP"},      {13, "IP4_SUBNET"}, {14, "SUPPORTED"},   {15, "IP6_SUBNET"},
    {16, "PASSCODE"},     {17, "MESSAGE"},       {18, "CHALLENGE"},  {19, "DOMAIN"},      {20, "STATUS"},
    {21, "REQ-NUMBER"},   {101, "TYPE"},         {102, "USER-NAME"}, {103, "USER-PASSWORD"}, {104, "PASSCODE"},
    {105, "MESSAGE"},     {106, "CHALLENGE"},    {107, "DOMAIN"},    {16520, "TYPE"},     {16521, "USER-NAME"},
    {16522, "USER-PASSWORD"}, {16523, "PASSCODE"}, {16524, "MESSAGE"}, {16525, "CHALLENGE"}, {16526, "DOMAIN"},
    {16527, "STATUS"},    {16528, "NEXT-PIN"},   {16529, "ANSWER"}};
const Name kXauthType[] = {{0, "Generic"}, {1, "RADIUS-CHAP"}, {2, "OTP"}, {3, "S/KEY"}};

// Covers the passcodes (16, 104, 16523), user passwords (103, 16522), NEXT-PIN (16528) and ANSWER
// (16529). A secret type missing from this list would be printed as text, hex or a number by the
// formatters.
bool isSecretAttr(uint16_t t) {
  return t == 16 || t == 103 || t == 104 || t == 16522 || t == 16523 || t == 16528 || t == 16529;
}

// The bytes 0a ff give "0a ff" when spaced and "0aff" when not, with no trailing space. A count of
// 0 gives an empty string without reading p.
std::string hex(const uint8_t *p, uint32_t n, bool spaced) {
  std::string s;
  char b[4];
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
    if (spaced && i + 1 < n)
      s += ' ';
  }
  return s;
}

// Reads four bytes in network order; the caller must have checked that they are there.
std::string v4(const uint8_t *p) {
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, p, b, sizeof b);
  return b;
}
// Reads 16 bytes, with the same duty on the caller to check the length.
std::string v6(const uint8_t *p) {
  char b[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, p, b, sizeof b);
  return b;
}

} // namespace

std::string ike_name_ip_proto(uint32_t p) { return lookup(kIpProto, p); }
std::string ike_name_proto(uint32_t p) { return lookup(kProto, p); }
std::string ike_name_payload(uint32_t np) { return lookup(kPayload, np); }
std::string ike_name_exchange(uint32_t x) { return lookup(kExchange, x); }
std::string ike_name_notify(uint32_t t) { return lookup(kNotify, t); }
std::string ike_name_notify2(uint32_t t) { return lookup(kNotify2, t); }
// A transform number has a meaning only within its protocol: id 3 is AH-SHA for protocol 2 but
// ESP-3DES for protocol 3. Other protocols get the bare number.
std::string ike_name_tfmid(uint32_t proto, uint32_t id) {
  if (proto == 1)
    return id == 1 ? "KEY-IKE" : std::to_string(id);
  if (proto == 2)
    return lookup(kAhTfm, id);
  if (proto == 3)
    return lookup(kEspTfm, id);
  return std::to_string(id);
}
std::string ike_name_p1_attr_type(uint32_t t) { return lookup(kP1AttrType, t); }

std::string ike_name_p1_attr_value(uint32_t type, uint32_t v) {
  switch (type) {
  case 1:
    return lookup(kEncr, v);
  case 2:
    return lookup(kHash, v);
  case 3:
    // The XAUTH methods come in pairs, initiator on the odd number and responder on the even one,
    // and the integer division maps both to one base method. 65005 gives 6 / 2 = 3 and 65006 gives
    // 7 / 2 = 3, so they print as RSA-SIG-XAUTH-INIT and RSA-SIG-XAUTH-RESP. A base absent from
    // kAuth keeps its number: 65003 becomes 2-XAUTH-INIT.
    if (v >= 65001 && v <= 65010) {
      uint32_t base = (v - 64999) / 2;
      return lookup(kAuth, base) + ((v - 65000) % 2 ? "-XAUTH-INIT" : "-XAUTH-RESP");
    }
    return lookup(kAuth, v);
  case 4:
    return lookup(kGroup, v);
  case 5:
    return lookup(kGroupType, v);
  default:
    return std::to_string(v);
  }
}

// Phase 2 numbers its attributes differently from phase 1: type 4 is the encapsulation mode here
// but the group there, so the two value functions cannot be exchanged.
std::string ike_name_p2_attr_value(uint32_t type, uint32_t v) {
  if (type == 5)
    return lookup(kP2Auth, v);
  if (type == 4)
    return lookup(kEncap, v);
  return std::to_string(v);
}

std::string ike_name_cfgtype(uint32_t t) { return lookup(kCfgType, t); }
std::string ike_name_cfgattr_type(uint32_t t) { return lookup(kCfgAttr, t); }

std::string ike_format_ip(const vsk_ipaddr &a) {
  if (a.family == VSK_AF_INET) {
    uint32_t n = htonl(a.addr.v4);
    return v4(reinterpret_cast<const uint8_t *>(&n));
  }
  std::string s = v6(a.addr.v6);
  // A nonzero scope is appended as a number, as in fe80::1%3.
  if (a.scope)
    s += "%" + std::to_string(a.scope);
  return s;
}

std::string ike_format_cfgattr(uint16_t t, uint16_t len, const uint8_t *p) {
  std::string s = ike_name_cfgattr_type(t);
  // A missing or empty value gives the name alone, without brackets, as a request for an attribute
  // often looks.
  if (!p || len == 0)
    return s;
  std::string v;
  // Has to stay the first test, since the later branches, down to the hex fallback, print the
  // value.
  if (isSecretAttr(t)) {
    v = "****";  // neither the secret nor its length
  } else if ((t >= 1 && t <= 4) || t == 6) {
    // A value too short for an address is shown as hex, so v4 does not read past its end.
    v = len >= 4 ? v4(p) : hex(p, len, false);
  } else if (t == 5 && len >= 4) {
    // The four bytes are a big-endian count of seconds: 00 00 0e 10 prints as 3600 secs.
    v = std::to_string(static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]) + " secs";
  } else if (t == 7 || t == 17 || t == 102 || t == 105 || t == 16521 || t == 16524) {
    // The text is not NUL-terminated in the message, so its length must come from len.
    v = "\"" + std::string(reinterpret_cast<const char *>(p), len) + "\"";
  } else if ((t == 8 || t == 15) && len >= 17) {
    // The 17th byte is the prefix length. This test must come before the plain 16-byte one below,
    // which also takes type 8 and would drop the prefix.
    v = v6(p) + "/" + std::to_string(p[16]);
  } else if (t >= 8 && t <= 12 && len >= 16) {
    v = v6(p);
  } else if (t == 13 && len >= 8) {
    // Address and mask, four bytes each.
    v = v4(p) + "/" + v4(p + 4);
  } else if (t == 14) {
    // The value is a list of two-byte attribute types: 00 01 00 03 prints as IP4_ADDRESS,IP4_DNS.
    // The i + 1 < len bound leaves out an odd last byte.
    for (uint16_t i = 0; i + 1 < len; i += 2) {
      if (!v.empty())
        v += ",";
      v += ike_name_cfgattr_type(static_cast<uint32_t>(p[i] << 8 | p[i + 1]));
    }
  } else if (t == 18 || t == 19 || t == 106 || t == 107 || t == 16525 || t == 16526) {
    v = hex(p, len, true);
  } else {
    // Also catches known types whose value was too short for their own branch, so malformed input
    // still shows in the trace.
    v = hex(p, len, false);
  }
  return s + "(" + v + ")";
}

std::string ike_format_cfg_attrs(const uint8_t *attrs, uint32_t len) {
  std::string out;
  // The lambda captures nothing, so it can serve as a plain function pointer; the output string
  // travels through ctx instead.
  auto cb = [](void *ctx, uint16_t type, int basic, uint16_t v, const uint8_t *value) -> int32_t {
    auto *o = static_cast<std::string *>(ctx);
    if (!o->empty())
      *o += ' ';
    // For a basic attribute v is the value itself; otherwise v is the length of the bytes at
    // value. Secrets are masked here as well, because a short one does not pass through
    // ike_format_cfgattr.
    if (basic) {
      std::string s = ike_name_cfgattr_type(type);
      // These are the two STATUS numbers, where 1 prints as OK and 0 as FAIL; another value is
      // shown as it is.
      if (type == 20 || type == 16527)
        s += v == 1 ? "(OK)" : v == 0 ? "(FAIL)" : "(" + std::to_string(v) + ")";
      else if (type == 101 || type == 16520)
        s += "(" + lookup(kXauthType, v) + ")";
      else if (isSecretAttr(type))
        s += "(****)";
      else
        s += "(" + std::to_string(v) + ")";
      *o += s;
    } else {
      *o += ike_format_cfgattr(type, v, value);
    }
    // Returns 0 for each attribute, so formatting reports no error to the walk.
    return 0;
  };
  // The result of the walk is not looked at; the caller gets whatever the callback has appended.
  IKE_travAttrs(attrs, len, &out, cb);
  return out;
}

// Success is silent, so calls on the normal path leave no lines in the trace.
void debug_print_st(int32_t status) {
  if (status != 0)
    IKE_trace("=%d", status);
}

void debug_print_status(const char *path, int line, int32_t status) {
  // Cuts the directories off: src/ike/core/ike.cpp prints as ike.cpp. A path without a slash is
  // printed whole and a null one as empty text.
  const char *f = path ? std::strrchr(path, '/') : nullptr;
  IKE_trace("%s:%d errorCode = %d", f ? f + 1 : (path ? path : ""), line, status);
}

// Prints the bytes unmasked, so key material belongs in debug_printk instead. A null label is
// allowed; bytes must hold count bytes.
void debug_printd(const char *label, const uint8_t *bytes, uint32_t count) {
  IKE_trace("%s%s", label ? label : "", hex(bytes, count, true).c_str());
}

// Empty on purpose: callers can name a key in their trace calls without its bytes reaching the
// output.
void debug_printk(const char *, const uint8_t *, uint32_t) {}

// Goes through the masking formatter, so a list with passwords can be traced.
void debug_print_ike_cfg_attrs(const uint8_t *attrs, uint32_t len) {
  IKE_trace("%s", ike_format_cfg_attrs(attrs, len).c_str());
}
