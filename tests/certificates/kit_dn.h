// The kit's DN record of a certificate's subject, for feeding the engine callbacks in tests.
#pragma once

#include "kit/cert/cert.h"

#include <vector>

namespace kova::test {

struct SubjectDn {
  certDistinguishedName *dn = nullptr;
  explicit SubjectDn(const std::vector<uint8_t> &der) {
    MemFile mf;
    CStream cs;
    MF_attach(&mf, static_cast<sbyte4>(der.size()), der.data());
    CS_AttachMemFile(&cs, &mf);
    ASN1_NODE *root = nullptr;
    if (ASN1_Parse(cs, &root) < 0)
      return;
    CA_MGMT_allocCertDistinguishedName(&dn);
    if (CERT_extractDistinguishedNames(root, cs, TRUE, dn) < 0)
      CA_MGMT_freeCertDistinguishedName(&dn);
    TREE_DeleteTreeItem(root);
  }
  ~SubjectDn() {
    if (dn)
      CA_MGMT_freeCertDistinguishedName(&dn);
  }
  SubjectDn(const SubjectDn &) = delete;
  SubjectDn &operator=(const SubjectDn &) = delete;
};

} // namespace kova::test
