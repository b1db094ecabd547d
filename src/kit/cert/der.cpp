/*
 * Builds DER from a tree of heap items. The add calls hang items under a parent, which then owns
 * them; sizing and writing walk the same tree recursively, and freeing starts at the root. Lengths
 * are computed afresh on each walk, so items can be added right up to serialisation.
 */
#include "kit/cert/der.h"

#include <cstring>
#include <new>
#include <vector>

// Bit 0x20 of tag decides which member counts: children when set, data when clear.
struct DER_ITEM {
  ubyte tag;
  std::vector<ubyte> data;          // primitive content
  std::vector<DER_ITEM *> children; // constructed content
  DER_ITEM *parent = nullptr;
};

namespace {

// Size of the length field itself: 127 takes 1 byte, 200 takes 2 (81 C8) and 300 takes 3 (82 01
// 2C).
ubyte4 lenOfLen(ubyte4 n) { return n < 0x80 ? 1 : n < 0x100 ? 2 : n < 0x10000 ? 3 : n < 0x1000000 ? 4 : 5; }

ubyte4 contentLen(const DER_ITEM *i) {
  if (!(i->tag & 0x20)) return (ubyte4)i->data.size();
  ubyte4 n = 0;
  for (const DER_ITEM *c : i->children) {
    ubyte4 cl = contentLen(c);
    // A child costs its tag byte, length field and content, so 02 01 05 adds 3.
    n += 1 + lenOfLen(cl) + cl;
  }
  return n;
}

// Returns the position after the item, where the next sibling goes. It checks no bounds; the
// caller must have sized the buffer.
ubyte *write(const DER_ITEM *i, ubyte *p) {
  ubyte4 cl = contentLen(i);
  *p++ = i->tag;
  ubyte4 ll = lenOfLen(cl);
  if (ll == 1) {
    *p++ = (ubyte)cl;
  } else {
    *p++ = (ubyte)(0x80 | (ll - 1));
    // Big-endian, top byte first: for 300, k runs 1, 0 and writes 01 2C.
    for (ubyte4 k = ll - 1; k-- > 0;) *p++ = (ubyte)(cl >> (8 * k));
  }
  if (i->tag & 0x20) {
    for (const DER_ITEM *c : i->children) p = write(c, p);
  } else if (!i->data.empty()) {
    std::memcpy(p, i->data.data(), i->data.size());
    p += i->data.size();
  }
  return p;
}

void freeItem(DER_ITEM *i) {
  for (DER_ITEM *c : i->children) freeItem(c);
  delete i;
}

} // namespace

extern "C" {

MSTATUS DER_AddItem(DER_ITEMPTR parent, ubyte tag, ubyte4 len, const ubyte *data, DER_ITEMPTR *ppNew) {
  if (!data && len) return ERR_NULL_POINTER;
  if (parent && !(parent->tag & 0x20)) return ERR_DER_BAD_ITEM;
  // Five set low bits announce a tag number that continues in further bytes.
  if ((tag & 0x1F) == 0x1F) return ERR_DER_BAD_ITEM;   // high tag numbers are not built here
  auto *item = new (std::nothrow) DER_ITEM{};
  if (!item) return ERR_MEM_ALLOC_FAIL;
  item->tag = tag;
  if (!(tag & 0x20) && len) item->data.assign(data, data + len);
  item->parent = parent;
  if (parent) parent->children.push_back(item);
  // With neither a parent nor ppNew nothing could reach the item, so it is deleted.
  if (ppNew) *ppNew = item;
  else if (!parent) delete item;
  return OK;
}

MSTATUS DER_AddSequence(DER_ITEMPTR parent, DER_ITEMPTR *ppNew) { return DER_AddItem(parent, 0x30, 0, nullptr, ppNew); }
MSTATUS DER_AddSet(DER_ITEMPTR parent, DER_ITEMPTR *ppNew) { return DER_AddItem(parent, 0x31, 0, nullptr, ppNew); }

MSTATUS DER_AddInteger(DER_ITEMPTR parent, ubyte4 len, const ubyte *data, DER_ITEMPTR *ppNew) {
  if (!data && len) return ERR_NULL_POINTER;
  // Stops at one byte so that zero keeps a digit and encodes as 02 01 00.
  while (len > 1 && data[0] == 0) {
    data++;
    len--;
  }
  std::vector<ubyte> v;
  // For example, 00 80 is stripped to 80 and then becomes 00 80 again; empty input becomes 00.
  if (len == 0 || (data[0] & 0x80)) v.push_back(0);
  if (len) v.insert(v.end(), data, data + len);
  return DER_AddItem(parent, 0x02, (ubyte4)v.size(), v.data(), ppNew);
}

MSTATUS DER_AddOID(DER_ITEMPTR parent, const ubyte *oid, DER_ITEMPTR *ppNew) {
  if (!oid) return ERR_NULL_POINTER;
  return DER_AddItem(parent, 0x06, oid[0], oid + 1, ppNew);
}

MSTATUS DER_GetLength(DER_ITEMPTR item, ubyte4 *pLen) {
  if (!item || !pLen) return ERR_NULL_POINTER;
  ubyte4 cl = contentLen(item);
  *pLen = 1 + lenOfLen(cl) + cl;
  return OK;
}

MSTATUS DER_SerializeInto(DER_ITEMPTR item, ubyte *buf, ubyte4 *pLen) {
  if (!item || !buf || !pLen) return ERR_NULL_POINTER;
  ubyte4 need = 0;
  DER_GetLength(item, &need);
  if (*pLen < need) return ERR_BUFFER_OVERFLOW;
  write(item, buf);
  *pLen = need;
  return OK;
}

MSTATUS DER_Free(DER_ITEMPTR root) {
  if (!root) return ERR_NULL_POINTER;
  // A child is still listed in its parent, so freeing it here would lead to a second free later.
  if (root->parent) return ERR_DER_BAD_ITEM;
  freeItem(root);
  return OK;
}

} // extern "C"
