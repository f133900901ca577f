#pragma once

// The bridge's view controller: once the shell's bridge exists it registers the plug-ins.

#include <functional>

#include "platform/shell/Bridge.hpp"

class MyViewController {
 public:
  // The shell hands over how to reach its bridge; it may have none at a given moment.
  explicit MyViewController(std::function<ltv::shell::Bridge*()> bridge);

  // The shell's did-load hook: one new instance of each plug-in, in the order of the list.
  void bridgeDidLoad();

 private:
  std::function<ltv::shell::Bridge*()> bridge_;
};
