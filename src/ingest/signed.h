// Signed envelopes (CMS signed-data, as ".p7m" files carry them): the signed file is taken out
// of up to kMaxSignatures envelopes nested inside one another. No signature or certificate is
// checked: this only opens the envelope. The BER reader is lenient about definite and
// indefinite lengths and never reads past its input; nesting is bounded by kMaxBERDepth.
//
//   auto pdf = ingest::Unsign(p7m_bytes);  // "not a signed file", "the signature holds no
//                                          // file" or "malformed BER" on failure
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::ingest {

inline constexpr int kTagSequence = 16;
inline constexpr int kTagOID = 6;
inline constexpr int kTagOctetString = 4;

struct BerElement {
  int tag = 0;  // the tag number; the class bits are not kept
  bool constructed = false;
  std::string_view content;  // for an indefinite length, everything before its end marker
};

struct BerRead {
  BerElement element;
  std::string_view rest;
};

// The first element of `data` read at `depth`; kErrUnreadable "malformed BER" when broken.
base::Result<BerRead> ReadElement(std::string_view data, size_t depth);
// The elements inside a constructed element.
base::Result<std::vector<BerElement>> Children(const BerElement& e);
// The bytes of an octet string, primitive or constructed, at `depth`.
base::Result<std::string> Octets(const BerElement& e, size_t depth);

// The data as binary ASN.1: as it is when it begins with a SEQUENCE, else PEM or bare Base64
// decoded; the data unchanged when that fails.
std::string DerOrBase64(std::string_view data);

// The content of one envelope.
base::Result<std::string> SignedContent(std::string_view der);

// The innermost content of up to kMaxSignatures envelopes; only the outermost reports errors.
base::Result<std::string> Unsign(std::string_view data);

}  // namespace ostrel::ingest
