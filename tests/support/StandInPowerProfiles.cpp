/*
 * Serves a power-profiles object on a given bus with a single ActiveProfile string property; a
 * read takes profile_ under the lock, and setActiveProfile stores the new value before announcing
 * it.
 */
#include "tests/support/StandInPowerProfiles.hpp"

#include <gio/gio.h>

namespace ltv::test {
namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="net.hadess.PowerProfiles">
    <property name="ActiveProfile" type="s" access="read"/>
  </interface>
</node>)";

}  // namespace

StandInPowerProfiles::StandInPowerProfiles(const std::string& busAddress)
    : service_(busAddress, {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles",
                            kIntrospection, nullptr, [this](const std::string& property) -> GVariant* {
                              // Any other property name yields nullptr.
                              if (property != "ActiveProfile") return nullptr;
                              std::lock_guard lock(mutex_);
                              return g_variant_new_string(profile_.c_str());
                            }}) {}

void StandInPowerProfiles::setActiveProfile(const std::string& profile) {
  {
    std::lock_guard lock(mutex_);
    profile_ = profile;
  }
  // Every call announces the profile, even an unchanged one, and the announcement goes out after
  // the lock is released.
  service_.emitPropertyChanged("ActiveProfile", g_variant_new_string(profile.c_str()));
}

}  // namespace ltv::test
