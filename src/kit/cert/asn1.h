// DER parsing into a tree of items over a memory stream. Items refer to the bytes by
// offset, so the stream must outlive the tree.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MemFile {
  const ubyte *buff;
  sbyte4 size;
  sbyte4 pos;
} MemFile;

typedef struct CStream {
  MemFile *pMemFile;
} CStream;

MSTATUS MF_attach(MemFile *pMF, sbyte4 size, const ubyte *buff);
MSTATUS CS_AttachMemFile(CStream *pCS, MemFile *pMF);
// Bytes of the stream from offset (NULL when out of range).
const ubyte *CS_memaccess(CStream cs, sbyte4 offset, sbyte4 len);

enum { UNIVERSAL = 0x00, APPLICATION = 0x40, CONTEXTSPECIFIC = 0x80, PRIVATE_CLASS = 0xC0 };
enum {
  BOOLEAN = 1, INTEGER = 2, BITSTRING = 3, OCTETSTRING = 4, NULLTAG = 5, OID = 6, UTF8STRING = 12,
  SEQUENCE = 16, SET = 17, PRINTABLESTRING = 19, T61STRING = 20, IA5STRING = 22, UTCTIME = 23,
  GENERALIZEDTIME = 24, BMPSTRING = 30,
};

typedef struct ASN1_NODE {
  struct ASN1_NODE *pParent;
  struct ASN1_NODE *pFirstChild;
  struct ASN1_NODE *pNext;
  ubyte4 id;           // class bits (0xC0) | constructed (0x20)
  ubyte4 tag;          // tag number
  ubyte4 headerSize;   // identifier + length octets
  ubyte4 length;       // content length
  sbyte4 dataOffset;   // offset of the content in the stream
  ubyte4 childCount;
} ASN1_NODE;

typedef ASN1_NODE *ASN1_ITEMPTR;

// Parses one DER element into a tree under a synthetic root (the element is the root's
// first child). Constructed elements get children; primitive contents are not looked
// into. Definite lengths only, depth at most 32, nothing may overrun its parent and
// nothing may follow the element.
MSTATUS ASN1_Parse(CStream cs, ASN1_NODE **ppRoot);
// Child n of parent, counting from 1. ERR_INDEX_OOB when absent.
MSTATUS ASN1_GetNthChild(const ASN1_NODE *parent, ubyte4 n, ASN1_NODE **ppChild);
// The whole encoding (header + content) of an item.
const ubyte *ASN1_itemEncoding(CStream cs, const ASN1_NODE *item, ubyte4 *pLen);
// Frees a tree returned by ASN1_Parse (call it on the root).
MSTATUS TREE_DeleteTreeItem(ASN1_NODE *item);

#ifdef __cplusplus
}
#endif
