#include "bootstrap/tui/form.h"

namespace ombrix::bootstrap::tui {

const Error& ErrAborted() {
  static const Error err = Error::New("user aborted");
  return err;
}

}  // namespace ombrix::bootstrap::tui
