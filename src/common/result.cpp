/*
 * Turns errno values into Error values, pairing a portable kind that callers can test with the
 * system's message and the number.
 */
#include "common/result.h"

#include <cstring>

namespace pelk {

// An errno without a case keeps the kind Other, so only the number in the text tells such errors
// apart. For example, ECONNRESET and ECONNREFUSED share ConnectionFailed.
Error os_error(int errnum) {
  ErrorKind kind = ErrorKind::Other;
  switch (errnum) {
    case ENOENT: kind = ErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = ErrorKind::PermissionDenied; break;
    case EEXIST: kind = ErrorKind::AlreadyExists; break;
    case ETIMEDOUT: kind = ErrorKind::TimedOut; break;
    case EINTR: kind = ErrorKind::Interrupted; break;
    case EINVAL: kind = ErrorKind::InvalidInput; break;
    case ECONNREFUSED:
    case ECONNRESET: kind = ErrorKind::ConnectionFailed; break;
    default: break;
  }
  char buf[256];
  // GNU strerror_r may return a static string rather than fill buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return Error{kind, std::string(msg) + " (os error " + std::to_string(errnum) + ")"};
}

Error os_error(int errnum, std::string_view context) { return os_error(errnum).context(context); }

}  // namespace pelk
