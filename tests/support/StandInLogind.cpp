/*
 * Serves a logind Manager object on a given bus. Each Inhibit call gets a fresh pipe: the write
 * end goes to the caller as a file descriptor, and the read end is kept together with the call's
 * arguments. inhibitors() polls each kept read end without waiting and reports a lock as released
 * once the pipe hangs up, which means every copy of the write end has been closed. prepareForSleep
 * emits the sleep signal, and the destructor closes the kept read ends.
 */
#include "tests/support/StandInLogind.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

namespace ltv::test {
namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="pipe_fd" direction="out"/>
    </method>
    <signal name="PrepareForSleep">
      <arg type="b" name="start"/>
    </signal>
  </interface>
</node>)";

}  // namespace

StandInLogind::StandInLogind(const std::string& busAddress, const std::string& busName)
    : service_(busAddress,
               {busName, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kIntrospection,
                [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                  if (method != "Inhibit") return;
                  const gchar *what, *who, *why, *mode;
                  // The &s format borrows strings from parameters; they are copied into taken_
                  // before the handler returns.
                  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
                  int ends[2];
                  // O_CLOEXEC keeps both ends out of child processes, where an extra write end
                  // would keep the lock from ever reading as released.
                  if (::pipe2(ends, O_CLOEXEC) != 0) {
                    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
                    return;
                  }
                  {
                    std::lock_guard lock(mutex_);
                    taken_.push_back({what, who, why, mode, ends[0]});
                  }
                  GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
                  // Handle 0 indexes the first and only descriptor in the list.
                  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
                  // Once the list is unreferenced this process holds no write end, so only the
                  // caller's copy keeps the pipe open.
                  g_object_unref(fds);
                },
                nullptr}) {}

StandInLogind::~StandInLogind() {
  std::lock_guard lock(mutex_);
  for (const auto& t : taken_) ::close(t.readEnd);
}

std::vector<StandInLogind::Inhibitor> StandInLogind::inhibitors() const {
  std::lock_guard lock(mutex_);
  std::vector<Inhibitor> out;
  for (const auto& t : taken_) {
    pollfd p{t.readEnd, POLLIN, 0};
    // A timeout of 0 makes this a check, not a wait; POLLHUP shows up once no write end remains
    // anywhere.
    const bool released = ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    out.push_back({t.what, t.who, t.why, t.mode, released});
  }
  return out;
}

void StandInLogind::prepareForSleep(bool sleeping) {
  service_.emitSignal("PrepareForSleep", g_variant_new("(b)", sleeping));
}

}  // namespace ltv::test
