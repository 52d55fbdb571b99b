#include "bootstrap/tui/newt_library.h"

#include <dlfcn.h>

#include <string>

namespace ombrix::bootstrap::tui {
namespace {

// The library's ABI name (its package is libnewt0.52).
constexpr const char* kSoname = "libnewt.so.0.52";

Result<const NewtLibrary*> load() {
  // Never closed: the screen state and the strings newt hands out live in it.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Fail(std::string("load ") + kSoname + ": " + (why != nullptr ? why : "unknown error"));
  }
  static NewtLibrary lib;
  // The terminal library's SLtt_initialize is found through newt's own
  // dependencies, which the handle searches too.
#define OMBRIX_NEWT_RESOLVE(name)                                               \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name));        \
  if (lib.name == nullptr) return Fail(std::string(kSoname) + " lacks " #name);
  OMBRIX_NEWT_FUNCTIONS(OMBRIX_NEWT_RESOLVE)
#undef OMBRIX_NEWT_RESOLVE
  return &lib;
}

}  // namespace

Result<const NewtLibrary*> LoadNewt() {
  static const Result<const NewtLibrary*> loaded = load();
  return loaded;
}

}  // namespace ombrix::bootstrap::tui
