#pragma once

// Helpers shared by the dispatch sources; not part of the layer's interface.

#include <exception>
#include <string_view>

namespace ltv::dispatch::detail {

// Writes one line about the exception under way to standard error.
void reportException(std::string_view where, std::exception_ptr error) noexcept;

// Runs a callable; an exception it throws is reported and swallowed.
template <class F>
void runReporting(std::string_view where, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    reportException(where, std::current_exception());
  }
}

}  // namespace ltv::dispatch::detail
