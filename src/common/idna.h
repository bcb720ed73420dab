// UTS #46 processing of a host name through ICU's uidna, the one place the program calls
// ICU. The URL parser's domain-to-ASCII uses it for every name that is not plain ASCII.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace pelk::url {

// UTS #46 ToASCII with the URL Standard's settings: non-transitional, CheckBidi and
// CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off. The input is
// UTF-8 (invalid UTF-8 fails). Fails with "invalid host" and the ICU error bits.
Result<std::string> idna_to_ascii(std::string_view domain);

}  // namespace pelk::url
