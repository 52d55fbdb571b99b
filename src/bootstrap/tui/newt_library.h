// newt and its terminal library, loaded the first time a form is to be
// drawn. The daemon and every other command never draw one, so they map
// neither library (about 0.9 MiB of resident memory per agent, with the maths
// library the terminal library pulls in).
#pragma once

#include <newt.h>
#include <slang.h>

#include "common/error.h"

namespace ombrix::bootstrap::tui {

// The functions the form layer calls, by their own names and types.
#define OMBRIX_NEWT_FUNCTIONS(X) \
  X(SLtt_initialize) \
  X(newtBell) \
  X(newtCenteredWindow) \
  X(newtCls) \
  X(newtCompactButton) \
  X(newtComponentAddCallback) \
  X(newtDrawRootText) \
  X(newtEntry) \
  X(newtEntryGetValue) \
  X(newtEntrySet) \
  X(newtFinished) \
  X(newtForm) \
  X(newtFormAddComponent) \
  X(newtFormAddComponents) \
  X(newtFormAddHotKey) \
  X(newtFormDestroy) \
  X(newtFormRun) \
  X(newtFormSetCurrent) \
  X(newtFormSetTimer) \
  X(newtFormWatchFd) \
  X(newtGetScreenSize) \
  X(newtInit) \
  X(newtLabel) \
  X(newtLabelSetColors) \
  X(newtListbox) \
  X(newtListboxAppendEntry) \
  X(newtListboxGetCurrent) \
  X(newtListboxSetCurrent) \
  X(newtListboxSetEntry) \
  X(newtListboxSetWidth) \
  X(newtPopHelpLine) \
  X(newtPopWindow) \
  X(newtPushHelpLine) \
  X(newtRefresh) \
  X(newtSetColor) \
  X(newtTextbox) \
  X(newtTextboxSetColors) \
  X(newtTextboxSetText)

struct NewtLibrary {
#define OMBRIX_NEWT_POINTER(name) decltype(&::name) name = nullptr;
  OMBRIX_NEWT_FUNCTIONS(OMBRIX_NEWT_POINTER)
#undef OMBRIX_NEWT_POINTER
};

// The library, loaded once for the life of the process (later calls return
// the same one), or why it cannot be loaded: "load libnewt.so.0.52: %s" or
// "libnewt.so.0.52 lacks %s".
Result<const NewtLibrary*> LoadNewt();

}  // namespace ombrix::bootstrap::tui
