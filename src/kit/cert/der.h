// A small DER builder: items form a tree, lengths are computed at serialisation.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DER_ITEM DER_ITEM;
typedef DER_ITEM *DER_ITEMPTR;

// Adds an item of tag (identifier byte, e.g. 0x30 SEQUENCE) under parent (NULL: a new
// root). Constructed tags (0x20 bit) take children; primitive ones copy data.
MSTATUS DER_AddItem(DER_ITEMPTR parent, ubyte tag, ubyte4 len, const ubyte *data, DER_ITEMPTR *ppNew);
MSTATUS DER_AddSequence(DER_ITEMPTR parent, DER_ITEMPTR *ppNew);
MSTATUS DER_AddSet(DER_ITEMPTR parent, DER_ITEMPTR *ppNew);
// INTEGER from big-endian bytes: leading zeros are removed and a 00 is added when the top
// bit is set, so the value stays positive and minimally encoded.
MSTATUS DER_AddInteger(DER_ITEMPTR parent, ubyte4 len, const ubyte *data, DER_ITEMPTR *ppNew);
MSTATUS DER_AddOID(DER_ITEMPTR parent, const ubyte *oidLengthPrefixed, DER_ITEMPTR *ppNew);
// Total encoded length of the item.
MSTATUS DER_GetLength(DER_ITEMPTR item, ubyte4 *pLen);
// Writes the encoding; *pLen holds the buffer size and receives the length written.
MSTATUS DER_SerializeInto(DER_ITEMPTR item, ubyte *buf, ubyte4 *pLen);
// Frees the whole tree the item belongs to when it is a root.
MSTATUS DER_Free(DER_ITEMPTR root);

#ifdef __cplusplus
}
#endif
