#include "common/idna.h"

#include <unicode/uidna.h>

#include <memory>

namespace pelk::url {
namespace {

struct CloseIdna {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// ICU always checks hyphens and lengths; these are the bits of the checks the URL Standard
// turns off (CheckHyphens and VerifyDnsLength false).
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// One converter for the process; uidna objects are immutable and safe to share between
// threads once opened.
const UIDNA* converter() {
  static const std::unique_ptr<UIDNA, CloseIdna> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return std::unique_ptr<UIDNA, CloseIdna>(U_SUCCESS(err) ? p : nullptr);
  }();
  return idna.get();
}

Error invalid(std::string why) { return make_error(ErrorKind::InvalidInput, "invalid host (" + why + ")"); }

}  // namespace

Result<std::string> idna_to_ascii(std::string_view domain) {
  const UIDNA* idna = converter();
  if (!idna) return invalid("IDNA unavailable");
  if (domain.size() > 0x7fffffff / 4) return invalid("too long");
  // ICU reads ill-formed UTF-8 as U+FFFD, which UTS #46 disallows: it fails below as well.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return invalid(u_errorName(err));
    if (info.errors & ~kIgnoredErrors) return invalid("UTS #46 error bits " + std::to_string(info.errors & ~kIgnoredErrors));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return invalid("output too long");
}

}  // namespace pelk::url
