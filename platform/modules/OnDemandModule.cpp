#include "platform/modules/OnDemandModule.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace ltv::modules {
namespace {

std::mutex mutex;
std::map<std::string, void*> loaded;  // never closed: their code may run until the process ends

}  // namespace

std::string moduleDirectory() {
  if (const char* dir = std::getenv("LTV_MODULE_DIR"); dir && *dir) return dir;
  return LTV_BUILT_MODULE_DIR;
}

void* exportedSymbol(const std::string& module, const std::string& symbol) {
  std::lock_guard lock(mutex);
  void*& handle = loaded[module];
  if (!handle) {
    const std::string path = moduleDirectory() + "/lib" + module + ".so";
    // Every symbol now: a module that does not fit the program fails here, not in the middle of
    // a call. Its own symbols stay local, so two modules never bind to each other's.
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      loaded.erase(module);
      throw ModuleError("cannot load " + path + ": " + (why ? why : "unknown error"));
    }
  }
  ::dlerror();
  void* address = ::dlsym(handle, symbol.c_str());
  if (const char* why = ::dlerror(); why || !address)
    throw ModuleError(module + ": no " + symbol + (why ? std::string(": ") + why : std::string()));
  return address;
}

}  // namespace ltv::modules
