#!/usr/bin/env bash
# The Debian package from end to end: builds it, checks its contents and
# metadata, installs it with apt, starts /usr/bin/vantorel under Xvfb with a
# fresh configuration folder (the window must appear and the default
# settings be written), then removes it and checks that its files are gone
# and the user's settings are not. Installs into this machine: a CI stage.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "test-package.sh: $*" >&2; exit 1; }

bash scripts/package.sh >/dev/null
version=$(sed -nE 's/^project\(vantorel VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
deb="build/vantorel_${version}_amd64.deb"
[ -f "$deb" ] || fail "$deb was not built (found: $(ls build/*.deb 2>/dev/null))"

work=$(mktemp -d /tmp/vantorel-package.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- contents and metadata
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vantorel ] || fail "package name is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "package version $(field Version), project version $version"
[ "$(field Architecture)" = amd64 ] || fail "architecture $(field Architecture)"
[ "$(field Recommends)" = openssh-client ] || fail "Recommends is '$(field Recommends)'"
depends=$(field Depends)
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libglib2.0-0; do
  [[ "$depends" == *"$lib "* || "$depends" == *"$lib," || "$depends" == *"$lib" ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$work/files"
expected=(/usr/bin/vantorel
  /usr/share/applications/org.vantorel.desktop.desktop
  /usr/share/metainfo/org.vantorel.desktop.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/org.vantorel.desktop.svg)
for size in 16 24 32 48 64 128 256 512; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/org.vantorel.desktop.png")
done
for file in "${expected[@]}"; do grep -qxF "$file" "$work/files" || fail "$file is not in the package"; done

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/org.vantorel.desktop.desktop" || fail "the desktop entry is not valid"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.vantorel.desktop.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log"; fail "the AppStream data is not valid"; }
grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$work/root/usr/share/metainfo/org.vantorel.desktop.metainfo.xml" ||
  fail "the AppStream release is not $version with a date"
for size in 16 48 256; do
  dims=$(file -b "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/org.vantorel.desktop.png")
  [[ "$dims" == *"$size x $size"* ]] || fail "the ${size}px icon is $dims"
done
zcat "$work/root/usr/share/man/man1/vantorel.1.gz" | grep -q '^\.SH ENVIRONMENT' || fail "the manual page has no ENVIRONMENT section"
zcat "$work/root/usr/share/doc/vantorel/changelog.gz" | head -1 | grep -qF "vantorel ($version)" ||
  fail "the changelog does not start with version $version"
# Debian's own checker: any error or warning fails the stage. lintian
# refuses to run as root without this.
lintian --allow-root --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian reports errors or warnings"; }
echo "package contents and metadata: ok ($deb)"

# --- install
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 install -y --reinstall --no-install-recommends "./$deb" >"$work/apt-install.log" 2>&1 ||
  { tail -20 "$work/apt-install.log"; fail "apt-get install failed"; }
[ -x /usr/bin/vantorel ] || fail "/usr/bin/vantorel is missing after installation"
echo "installed with apt"

# --- first start under Xvfb with a fresh configuration folder
user="$work/user"
mkdir -p "$user/home" "$user/config" "$user/cache" "$user/data" "$user/runtime"
chmod 700 "$user/runtime"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=":$(tr -d '\n' <"$work/display")"

env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY DISPLAY="$display" HOME="$user/home" \
  XDG_CONFIG_HOME="$user/config" XDG_CACHE_HOME="$user/cache" XDG_DATA_HOME="$user/data" \
  XDG_RUNTIME_DIR="$user/runtime" NO_AT_BRIDGE=1 /usr/bin/vantorel >"$work/app.log" 2>&1 &
app=$!
pids+=("$app")
settings="$user/config/org.vantorel.desktop/servers.json"
window=
for _ in $(seq 600); do
  kill -0 "$app" 2>/dev/null || { cat "$work/app.log"; fail "vantorel ended at start"; }
  window=$(DISPLAY="$display" xwininfo -root -tree 2>/dev/null | grep -F '"Vantorel"' | grep -v ' 1x1+' || true)
  [ -n "$window" ] && [ -s "$settings" ] && break
  sleep 0.1
done
[ -n "$window" ] || { cat "$work/app.log"; fail "no window titled Vantorel appeared"; }
[ -s "$settings" ] || fail "the default settings were not written to $settings"
/usr/bin/python3 - "$settings" <<'PY' || fail "the default settings are not as expected"
import json, sys
settings = json.load(open(sys.argv[1]))
servers = settings["servers"]
assert len(servers) == 1 and servers[0]["name"] == "This Computer" and servers[0]["kind"] == "local", servers
assert settings["selectedServerId"] == servers[0]["id"], settings
PY
echo "first start: window shown, default settings written"
kill "$app"
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then kill -KILL "$app"; fail "vantorel did not end on SIGTERM"; fi

# --- removal
apt-get -o DPkg::Lock::Timeout=600 remove -y vantorel >"$work/apt-remove.log" 2>&1 ||
  { tail -20 "$work/apt-remove.log"; fail "apt-get remove failed"; }
left=()
while read -r file; do [ -e "$file" ] && left+=("$file"); done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "left after removal: ${left[*]}"
[ -s "$settings" ] || fail "removal took the user's settings"
echo "removed: no file of the package is left; the user's settings stay"
