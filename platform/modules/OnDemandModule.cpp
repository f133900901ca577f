#include "platform/modules/OnDemandModule.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace ltv::modules {

std::string moduleDirectory() {
  if (const char* dir = std::getenv("LTV_MODULE_DIR"); dir && *dir) return dir;
  // A program of the build has no installed folder beside it, so it takes the build's.
  static const std::string found = [] {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::string(LTV_BUILT_MODULE_DIR);
    const auto installed = (program.parent_path() / LTV_INSTALLED_MODULE_DIR).lexically_normal();
    return std::filesystem::is_directory(installed, error) ? installed.string() : std::string(LTV_BUILT_MODULE_DIR);
  }();
  return found;
}

namespace {

std::mutex mutex;
std::map<std::string, void*> loaded;  // never closed: their code may run until the process ends

// Loads the file once (by path, or by file name from the system's library path) and answers
// the symbol's address.
void* symbolOf(const std::string& name, const std::string& file, const std::string& symbol) {
  std::lock_guard lock(mutex);
  void*& handle = loaded[file];
  if (!handle) {
    // Every symbol now: a module that does not fit the program fails here, not in the middle of
    // a call. Its own symbols stay local, so two modules never bind to each other's.
    handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      loaded.erase(file);
      throw ModuleError("cannot load " + file + ": " + (why ? why : "unknown error"));
    }
  }
  ::dlerror();
  void* address = ::dlsym(handle, symbol.c_str());
  if (const char* why = ::dlerror(); why || !address)
    throw ModuleError(name + ": no " + symbol + (why ? std::string(": ") + why : std::string()));
  return address;
}

}  // namespace

void* exportedSymbol(const std::string& module, const std::string& symbol) {
  return symbolOf(module, moduleDirectory() + "/lib" + module + ".so", symbol);
}

void* librarySymbol(const std::string& library, const std::string& symbol) {
  return symbolOf(library, library, symbol);
}

}  // namespace ltv::modules
