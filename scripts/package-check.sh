#!/usr/bin/env bash
# Builds the Debian package (a Release build without tests and benchmarks, in build-package/),
# installs it with apt as a packager's user would, and runs the installed program once as a new
# user: the README's calls over --stdio, a server connection whose token goes to the keychain and
# the network state, which load two of the modules from the installed folder. The package is
# removed again at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-package"

"$root/scripts/deps.sh" >&2
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DLTV_BUILD_TESTS=OFF -DLTV_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB >/dev/null)
package="$(ls "$build"/lyretomevault_*.deb)"
echo "package: $package"
dpkg-deb --field "$package" Depends

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$package" >/dev/null
program=/usr/bin/App
modules="$(dpkg -L lyretomevault | grep '/libltv_secret_service\.so$' | xargs dirname)"
home="$(mktemp -d)"
trap '$sudo dpkg --purge lyretomevault >/dev/null; rm -rf "$home"' EXIT

fail() {
  echo "package check: $*" >&2
  exit 1
}

# A new user: a home of their own, no session bus, no module folder named.
coproc APP { exec env -i HOME="$home" PATH=/usr/bin:/bin "$program" --stdio 2>"$home/stderr"; }
app_pid=$APP_PID

# Prints the first line that holds the text (the lines before it are skipped).
read_until() {
  local line
  while IFS= read -r -t 20 line <&"${APP[0]}"; do
    case "$line" in *"$1"*) printf '%s\n' "$line"; return 0 ;; esac
  done
  fail "no line with $1"
}

# Sends one call and prints its answer.
call() {
  printf '%s\n' "$2" >&"${APP[1]}"
  read_until "\"id\":\"$1\""
}

expect() {
  local answer="$1" text="$2"
  case "$answer" in *"$text"*) ;; *) fail "expected $text in $answer" ;; esac
}

expect "$(call 1 '{"id":"1","plugin":"LtvLogger","method":"addListener","options":{"eventName":"onLog"}}')" '"resolved":true'
expect "$(call 2 '{"id":"2","plugin":"LtvLogger","method":"info","options":{"tag":"web","message":"hello"}}')" '"resolved":true'
expect "$(call 3 '{"id":"3","plugin":"LtvLogger","method":"getAllLogs"}')" '"message":"hello"'
expect "$(call 4 '{"id":"4","plugin":"LtvDatabase","method":"setCurrentServerConnectionConfig","options":{"address":"https://media.example","username":"me","token":"t0ken"}}')" '"address":"https://media.example"'
expect "$(call 5 '{"id":"5","plugin":"LtvDatabase","method":"getDeviceData"}')" '"resolved":true'
expect "$(call 6 '{"id":"6","plugin":"LtvAudioPlayer","method":"addListener","options":{"eventName":"onNetworkMeteredChanged"}}')" '"resolved":true'
# The network state comes at once: the monitor's module is loaded by then.
expect "$(read_until '"event":"onNetworkMeteredChanged"')" '"value":'

maps="$(cat "/proc/$app_pid/maps")"
for module in libltv_secret_service.so libltv_system_bus.so; do
  grep -q " $modules/$module\$" <<<"$maps" || fail "$module was not loaded from $modules"
done

eval "exec ${APP[1]}>&-"
wait "$app_pid" || fail "the program ended with status $?"

data="$home/.local/share/lyretomevault"
[ -f "$data/default.store" ] || fail "no store in $data"
[ "$(stat -c %a "$data/keychain.json")" = 600 ] || fail "the file keychain is not the user's own"
! grep -q "cannot load" "$home/stderr" || fail "a module did not load: $(grep "cannot load" "$home/stderr")"
echo "package check: the installed program answered and loaded its modules from $modules"
