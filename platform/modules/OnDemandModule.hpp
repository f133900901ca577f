#pragma once

// Services whose libraries are large (the player's GStreamer, the keychain's libsecret, GIO's
// monitors, the desktop media) live in shared modules that the program loads the first time one is asked for, so a
// start loads none of them. A module links none of the program's own layers: it uses the copies
// of the program that loads it (a host: see ltv_module_host in CMake), so they share one state.
//
// A module exports one C function, named in its header, that answers a table of its entry
// points; the side that stays in the program asks for it with
//   const auto& entries = ltv::modules::entryTable<GStreamerPlayerEntries>("ltv_gstreamer_player",
//                                                                          "ltv_gstreamer_player_entries");
// Modules are looked up in the folder named by LTV_MODULE_DIR, else in the installed module folder
// found from the program's own folder, else in the build's module folder.

#include <stdexcept>
#include <string>

namespace ltv::modules {

struct ModuleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Loads lib<module>.so once per process (it stays loaded) and answers the address of the exported
// symbol. Thread-safe; throws ModuleError when the file or the symbol cannot be loaded.
void* exportedSymbol(const std::string& module, const std::string& symbol);

// The table a module's entry function answers: `const Table* symbol()`.
template <class Table>
const Table& entryTable(const std::string& module, const std::string& symbol) {
  using Entry = const Table* (*)();
  auto entry = reinterpret_cast<Entry>(exportedSymbol(module, symbol));
  const Table* table = entry();
  if (!table) throw ModuleError(module + ": " + symbol + " answered no table");
  return *table;
}

// The folder modules are loaded from.
std::string moduleDirectory();

// A library of the system (by its file name, e.g. "libcrypto.so.3") that a layer takes a few
// functions from, loaded on the first call and kept: the start of a program that does not call
// them loads nothing of it. Thread-safe; throws ModuleError when the library or the function
// cannot be loaded.
void* librarySymbol(const std::string& library, const std::string& symbol);

template <class Function>
Function libraryFunction(const std::string& library, const std::string& symbol) {
  return reinterpret_cast<Function>(librarySymbol(library, symbol));
}

}  // namespace ltv::modules
