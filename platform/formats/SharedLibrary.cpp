#include "platform/formats/SharedLibrary.h"

#include <dlfcn.h>

#include <cstdlib>

#include "platform/sysutils/Exceptions.h"

namespace {

// The text of the loader's last failure.
std::string LoaderError(const char* fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? text : fallback;
}

}  // namespace

SharedLibrary::SharedLibrary(const char* soname) {
  std::string name = soname;
#ifdef BMPFX_LIBRARY_TEST_HOOK
  // Test builds only (BMPFX_TESTS): the tests make every library missing by
  // appending this to the names, to see the failure a user without them gets.
  if (const char* suffix = std::getenv("BMPFX_TEST_LIBRARY_SUFFIX")) name += suffix;
#endif
  // Its own calls bound when first made, as for a linked library: binding
  // all of them at once (RTLD_NOW) cost a TIFF job 4 % more instructions,
  // for libtiff's dependencies and the C++ runtime they bring. The functions
  // the codec calls are looked up here all the same. Kept to itself, so that
  // its names meet no others.
  handle_ = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle_ == nullptr) failure_ = LoaderError(name.c_str());
}

void* SharedLibrary::Symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr && failure_.empty()) failure_ = LoaderError(name);
  return symbol;
}

void SharedLibrary::Check(LibraryUse use) const {
  if (failure_.empty()) return;
  if (use == LibraryUse::Write) ThrowWriteError(failure_);
  ThrowReadError(failure_);
}
