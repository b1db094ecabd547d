/*
 * Turns a DER encoding held in memory into a linked tree whose nodes store offsets rather than
 * copies. A caller attaches a buffer to a MemFile, attaches that to a CStream and parses it;
 * afterwards the same stream is needed to get from a node back to its bytes. Parsing recurses into
 * constructed elements, and a failure at any depth frees the partial tree before the error is
 * returned.
 */
#include "kit/cert/asn1.h"

#include <new>

namespace {

// Marks the synthetic root that ASN1_Parse hands back; its first child is the element.
constexpr ubyte4 kRootId = 0xFFFFFFFFu;
// Bounds the recursion of parseRange, and with it that of freeTree on the resulting tree.
constexpr int kMaxDepth = 32;

// Walks siblings in a loop and recurses only into children, so a long list of siblings uses no
// extra stack.
void freeTree(ASN1_NODE *item) {
  while (item) {
    ASN1_NODE *next = item->pNext;
    freeTree(item->pFirstChild);
    delete item;
    item = next;
  }
}

// Parses the elements in [off, end) as children of parent.
MSTATUS parseRange(const ubyte *buf, sbyte4 off, sbyte4 end, ASN1_NODE *parent, int depth) {
  if (depth > kMaxDepth) return ERR_ASN_TOO_DEEP;
  // Always points at the slot where the next sibling belongs: first the parent's pFirstChild, then
  // the pNext of the item added last.
  ASN1_NODE **link = &parent->pFirstChild;
  while (off < end) {
    sbyte4 start = off;
    if (end - off < 2) return ERR_ASN_BAD_LENGTH;
    ubyte id = buf[off++];
    ubyte4 tag = id & 0x1F;
    if (tag == 0x1F) {
      // High tag numbers: base-128, at most 4 bytes.
      tag = 0;
      int n = 0;
      do {
        // Checked before each read. The tag octets 81 01 give 1 * 128 + 1 = 129.
        if (off >= end || ++n > 4) return ERR_ASN_BAD_LENGTH;
        tag = tag << 7 | (buf[off] & 0x7F);
      } while (buf[off++] & 0x80);
    }
    if (off >= end) return ERR_ASN_BAD_LENGTH;
    ubyte4 len = buf[off++];
    if (len & 0x80) {
      ubyte4 nb = len & 0x7F;
      // No indefinite lengths (DER), at most 4 length bytes.
      if (nb == 0 || nb > 4 || (sbyte4)nb > end - off) return ERR_ASN_BAD_LENGTH;
      len = 0;
      // Big-endian length octets: 82 01 00 announces two of them and gives 256.
      for (ubyte4 i = 0; i < nb; i++) len = len << 8 | buf[off++];
    }
    // Compared as unsigned, so a four-byte length above the sbyte4 range is refused here, before
    // the casts below.
    if (len > (ubyte4)(end - off)) return ERR_ASN_BAD_LENGTH;
    auto *item = new (std::nothrow) ASN1_NODE{};
    if (!item) return ERR_MEM_ALLOC_FAIL;
    item->pParent = parent;
    item->id = id & 0xE0;
    item->tag = tag;
    item->headerSize = (ubyte4)(off - start);
    item->length = len;
    item->dataOffset = off;
    *link = item;
    link = &item->pNext;
    parent->childCount++;
    // The item is already linked to its parent, so an error in the nested parse can simply return:
    // ASN1_Parse frees everything from the root.
    if (id & 0x20) {
      MSTATUS s = parseRange(buf, off, off + (sbyte4)len, item, depth + 1);
      if (s < 0) return s;
    }
    off += (sbyte4)len;
  }
  return off == end ? OK : ERR_ASN_BAD_LENGTH;
}

} // namespace

extern "C" {

// Keeps the pointer without copying, so buff must stay alive while the stream is in use.
MSTATUS MF_attach(MemFile *pMF, sbyte4 size, const ubyte *buff) {
  if (!pMF || (!buff && size)) return ERR_NULL_POINTER;
  if (size < 0) return ERR_BAD_LENGTH;
  pMF->buff = buff;
  pMF->size = size;
  pMF->pos = 0;
  return OK;
}

MSTATUS CS_AttachMemFile(CStream *pCS, MemFile *pMF) {
  if (!pCS || !pMF) return ERR_NULL_POINTER;
  pCS->pMemFile = pMF;
  return OK;
}

const ubyte *CS_memaccess(CStream cs, sbyte4 offset, sbyte4 len) {
  // Subtracting from size, instead of adding offset and len, keeps the comparison from
  // overflowing.
  if (!cs.pMemFile || offset < 0 || len < 0 || offset > cs.pMemFile->size || len > cs.pMemFile->size - offset)
    return nullptr;
  return cs.pMemFile->buff + offset;
}

MSTATUS ASN1_Parse(CStream cs, ASN1_NODE **ppRoot) {
  if (!ppRoot || !cs.pMemFile) return ERR_NULL_POINTER;
  *ppRoot = nullptr;
  const MemFile *mf = cs.pMemFile;
  if (mf->size <= 0) return ERR_ASN_BAD_LENGTH;
  auto *root = new (std::nothrow) ASN1_NODE{};
  if (!root) return ERR_MEM_ALLOC_FAIL;
  root->id = kRootId;
  root->length = (ubyte4)mf->size;
  MSTATUS s = parseRange(mf->buff, 0, mf->size, root, 0);
  if (s >= 0 && root->childCount != 1) s = ERR_ASN_TRAILING_DATA;  // one element, nothing after it
  if (s < 0) {
    TREE_DeleteTreeItem(root);
    return s;
  }
  *ppRoot = root;
  return OK;
}

MSTATUS ASN1_GetNthChild(const ASN1_NODE *parent, ubyte4 n, ASN1_NODE **ppChild) {
  if (!parent || !ppChild) return ERR_NULL_POINTER;
  *ppChild = nullptr;
  if (n == 0) return ERR_INDEX_OOB;
  ASN1_NODE *c = parent->pFirstChild;
  for (ubyte4 i = 1; c && i < n; i++) c = c->pNext;
  if (!c) return ERR_INDEX_OOB;
  *ppChild = c;
  return OK;
}

const ubyte *ASN1_itemEncoding(CStream cs, const ASN1_NODE *item, ubyte4 *pLen) {
  if (!item || !pLen) return nullptr;
  // The synthetic root has no header of its own, so its element is used in its place.
  if (item->id == kRootId) item = item->pFirstChild;
  if (!item) return nullptr;
  *pLen = item->headerSize + item->length;
  return CS_memaccess(cs, item->dataOffset - (sbyte4)item->headerSize, (sbyte4)*pLen);
}

// Deletes the item separately because freeTree on the item itself would also free its following
// siblings.
MSTATUS TREE_DeleteTreeItem(ASN1_NODE *item) {
  if (!item) return ERR_NULL_POINTER;
  // Detach from a parent (if any) is the caller's business; free this subtree only.
  freeTree(item->pFirstChild);
  delete item;
  return OK;
}

} // extern "C"
