// The FormRunner on a real terminal, drawn with newt.
//
// One page is shown at a time in a centred window sized for an 80x24 screen,
// with the keys of the focused field on the bottom line. Leaving a field
// (Tab, Enter, Down, Shift-Tab, Up) hands control back to this adapter, which
// runs the field's check through the Navigator and, on an error, draws it
// under the field and keeps the focus there. Esc and Ctrl-C abort.
//
// Run needs a terminal on both standard input and standard output and a
// known TERM, and fails at once without them. The terminal is restored on
// every way out: submission, abort, the end of the context, a terminal
// failure, and SIGINT, SIGTERM, SIGHUP or SIGQUIT arriving while their
// default action is in force (the form then ends with an error naming the
// signal instead of the process dying with a raw terminal). One form runs at
// a time in a process; the context's cancellation may come from any thread.
#pragma once

#include "bootstrap/tui/form.h"

namespace ombrix::bootstrap::tui {

class NewtFormRunner : public FormRunner {
 public:
  Error Run(const Context& ctx, const Form& form) override;
};

// Success when a form can be drawn here: standard input and output are
// terminals and TERM names a known terminal type; else why not.
Error TerminalReady();

}  // namespace ombrix::bootstrap::tui
