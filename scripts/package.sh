#!/usr/bin/env bash
# scripts/package.sh: the program's Linux packages, written into $OUT (dist/ by default):
#   orvelstream_<version>_<debian arch>.deb        for apt and dpkg: /usr/bin/orvelstream (its streaming
#                                                  process in /usr/lib/orvelstream), menu entry,
#                                                  icons, AppStream metainfo, declared dependencies
#   orvelstream-<version>-linux-<arch>.tar.gz      the portable bundle: one folder that runs where it
#                                                  is unpacked, with install.sh for a per-user install
#   SHA256SUMS
# With a minisign secret key each package gets its .minisig, whose trusted comment names the file,
# the version and the platform ("file:<name> version:<version> platform:linux-<arch>": installed
# copies take only the release their signature vouches for), and the update manifest
# latest-linux-<arch>.json announces the bundle to installed copies. A signed release travels over
# https: UPDATE_ENDPOINT and DOWNLOAD_URL (and the endpoint built into the program) must be https
# addresses, or plain http to this machine (localhost, 127.x.x.x, [::1]) for the local stand-in and
# tests.
#
# Settings, from the environment or as `make package NAME=value`:
#   MINISIGN_KEY            secret key file that signs the packages (unset: no signatures, no manifest)
#   MINISIGN_PASSWORD_FILE  file holding that key's password (unset: minisign asks, if it has one)
#   UPDATE_PUBKEY           the key the program trusts for updates, as base64 of the .pub file
#                           (default: the public half of MINISIGN_KEY)
#   UPDATE_ENDPOINT         the update manifest's address built into the program, with {{target}}
#                           and {{arch}} (default: the build's ORVEL_UPDATE_ENDPOINT)
#   DOWNLOAD_URL            the folder address the bundle is published under (default: the folder of
#                           the update endpoint)
#   RELEASE_NOTES           text for the manifest's "notes"
#   MAINTAINER              the .deb's maintainer, "Name <address>"
#   OUT                     output folder (default dist)
#   PACKAGE_BUILD_DIR       build folder (default build-package)
#   PACKAGE_SKIP_BUILD=1    package the program that folder holds, as it was built
set -euo pipefail
umask 022

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
app_id=dev.orvel.stream
out=${OUT:-dist}
build_dir=${PACKAGE_BUILD_DIR:-build-package}
maintainer=${MAINTAINER:-Orvel Stream maintainers <stream@orvel.dev>}
icon_sizes=(16 22 24 32 48 64 128 256 512)

say() { echo "package: $*"; }
fail() { echo "package: $*" >&2; exit 1; }

# Whether an address may carry a signed release: https, or plain http to this machine. The host is
# what follows "//" up to the first "/", "?" or "#", after any "user@" (as libcurl reads it); names
# other than localhost never count, whatever they resolve to.
https_or_loopback() {
  local url=$1 rest authority host
  case "${url,,}" in
    https://*) return 0 ;;
    http://*) ;;
    *) return 1 ;;
  esac
  rest=${url#*://}
  authority=${rest%%[/?#]*}
  host=${authority##*@}
  if [[ $host == \[* ]]; then
    [[ $host =~ ^\[::1\](:[0-9]*)?$ ]]
    return
  fi
  host=${host%%:*}
  host=${host,,}
  [ "$host" = localhost ] && return 0
  [[ $host =~ ^127\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] || return 1
  local part
  for part in "${BASH_REMATCH[@]:1}"; do
    [ "$((10#$part))" -le 255 ] || return 1
  done
}

# Refuses to sign a release whose updates could travel over plain http to another machine.
require_https() {
  https_or_loopback "$2" ||
    fail "$1 is $2: a signed release needs an https address there (plain http only to this machine: localhost, 127.x.x.x, [::1]), or anyone on the network path could answer in its place"
}

for tool in dpkg-deb dpkg-shlibdeps rsvg-convert strip gzip tar sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# minisign with the key's password from its file, when one is given.
run_minisign() {
  if [ -n "${MINISIGN_PASSWORD_FILE:-}" ]; then
    minisign "$@" < "$MINISIGN_PASSWORD_FILE"
  else
    minisign "$@"
  fi
}

# --- the key the program trusts --------------------------------------------------------------
pubkey=${UPDATE_PUBKEY:-}
if [ -n "${MINISIGN_KEY:-}" ]; then
  [ -z "${UPDATE_ENDPOINT:-}" ] || require_https UPDATE_ENDPOINT "$UPDATE_ENDPOINT"
  [ -z "${DOWNLOAD_URL:-}" ] || require_https DOWNLOAD_URL "$DOWNLOAD_URL"
  command -v minisign >/dev/null 2>&1 || fail "minisign is missing (scripts/install-deps.sh installs it)"
  [ -f "$MINISIGN_KEY" ] || fail "MINISIGN_KEY: no such file: $MINISIGN_KEY"
  run_minisign -R -s "$MINISIGN_KEY" -p "$work/signing.pub" >/dev/null
  signing_pubkey=$(base64 -w0 "$work/signing.pub")
  if [ -z "$pubkey" ]; then
    pubkey=$signing_pubkey
  elif [ "$pubkey" != "$signing_pubkey" ]; then
    fail "UPDATE_PUBKEY is not the public half of MINISIGN_KEY: installed copies would refuse these packages"
  fi
fi

# --- the program -------------------------------------------------------------------------------
if [ "${PACKAGE_SKIP_BUILD:-0}" != 1 ]; then
  config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DORVEL_UPDATE_PUBKEY=$pubkey")
  [ -n "${UPDATE_ENDPOINT:-}" ] && config+=("-DORVEL_UPDATE_ENDPOINT=$UPDATE_ENDPOINT")
  scripts/install-deps.sh
  ORVEL_BUILD_TARGET=orvelstream scripts/build.sh "$build_dir" "${config[@]}"
fi
program=$build_dir/orvelstream
streamer=$build_dir/orvelstream-publish  # `orvelstream publish` runs in it, without the window's libraries
engine=$build_dir/orvelstream-engine.so  # the window loads it when a stream starts
[ -x "$program" ] || fail "no program at $program"
[ -x "$streamer" ] || fail "no streaming process at $streamer"
[ -f "$engine" ] || fail "no streaming engine at $engine"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
built_pubkey=$(cache_value ORVEL_UPDATE_PUBKEY)
endpoint=$(cache_value ORVEL_UPDATE_ENDPOINT)
download_base=${DOWNLOAD_URL:-${endpoint%/*}}
if [ -n "${MINISIGN_KEY:-}" ]; then
  require_https "the update endpoint built into $program (ORVEL_UPDATE_ENDPOINT)" "$endpoint"
  require_https "the download folder (DOWNLOAD_URL, else the update endpoint's folder)" "$download_base"
fi
if [ -z "$built_pubkey" ]; then
  say "note: the program carries no update signing key; its bundle will not update itself"
elif [ -n "${MINISIGN_KEY:-}" ] && [ "$built_pubkey" != "$signing_pubkey" ]; then
  say "note: the program in $build_dir trusts another key than MINISIGN_KEY; it will refuse these updates"
fi

version=$("$program" --version | awk '{print $2}')
[ -n "$version" ] || fail "$program --version printed no version"
deb_arch=$(dpkg --print-architecture)
case "$deb_arch" in
  amd64) arch=x86_64 ;;
  arm64) arch=aarch64 ;;
  i386) arch=i686 ;;
  armhf) arch=armv7 ;;
  *) arch=$deb_arch ;;
esac
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$epoch
release_date=$(date -u -d "@$epoch" +%Y-%m-%d)
say "Orvel Stream $version for linux-$arch ($deb_arch)"

# --- what both packages share: program, menu entry, icons, metainfo ---------------------------
share=$work/share
mkdir -p "$share/applications" "$share/metainfo" "$share/icons/hicolor/scalable/apps"
strip --remove-section=.comment --remove-section=.note --strip-unneeded -o "$work/orvelstream" "$program"
strip --remove-section=.comment --remove-section=.note --strip-unneeded -o "$work/orvelstream-publish" "$streamer"
strip --remove-section=.comment --remove-section=.note --strip-unneeded -o "$work/orvelstream-engine.so" "$engine"
chmod 755 "$work/orvelstream" "$work/orvelstream-publish"
chmod 644 "$work/orvelstream-engine.so"
install -m 644 packaging/$app_id.desktop "$share/applications/"
sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$release_date/g" packaging/$app_id.metainfo.xml \
  > "$share/metainfo/$app_id.metainfo.xml"
install -m 644 packaging/icons/$app_id.svg "$share/icons/hicolor/scalable/apps/"
for size in "${icon_sizes[@]}"; do
  mkdir -p "$share/icons/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" packaging/icons/$app_id.svg -o "$share/icons/hicolor/${size}x${size}/apps/$app_id.png"
done

# --- the Debian package --------------------------------------------------------------------------
deb_root=$work/deb
doc=$deb_root/usr/share/doc/orvelstream
mkdir -p "$deb_root/usr/bin" "$deb_root/usr/lib/orvelstream" "$deb_root/usr/share/man/man1" "$doc" "$deb_root/DEBIAN"
install -m 755 "$work/orvelstream" "$deb_root/usr/bin/orvelstream"
install -m 755 "$work/orvelstream-publish" "$deb_root/usr/lib/orvelstream/orvelstream-publish"
install -m 644 "$work/orvelstream-engine.so" "$deb_root/usr/lib/orvelstream/orvelstream-engine.so"
cp -R "$share/." "$deb_root/usr/share/"
sed -e "s/@MAINTAINER@/$maintainer/" -e "s/@YEAR@/$(date -u -d "@$epoch" +%Y)/" packaging/debian/copyright > "$doc/copyright"
{
  echo "orvelstream ($version) unstable; urgency=medium"
  echo
  echo "  * Orvel Stream $version."
  echo
  echo " -- $maintainer  $(date -u -R -d "@$epoch")"
} | gzip -9n > "$doc/changelog.gz"
sed -e "s/@VERSION@/$version/g" packaging/orvelstream.1 | gzip -9n > "$deb_root/usr/share/man/man1/orvelstream.1.gz"

# Libraries: whatever the program links, as dpkg-shlibdeps finds their packages. Then what it
# loads at run time without linking: the GStreamer elements of a WebRTC session (webrtcbin, the
# RTP session manager, ICE, DTLS/SRTP, appsrc) and the page's typeface.
mkdir -p "$work/src/debian"
printf 'Source: orvelstream\nMaintainer: %s\n\nPackage: orvelstream\nArchitecture: any\n' "$maintainer" \
  > "$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O -e"$deb_root/usr/bin/orvelstream" \
           -e"$deb_root/usr/lib/orvelstream/orvelstream-publish" \
           -e"$deb_root/usr/lib/orvelstream/orvelstream-engine.so" 2>"$work/shlibdeps.log" |
         sed -n 's/^shlibs:Depends=//p') || { cat "$work/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed"; }
runtime="fonts-inter, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice"
depends="$shlibs, $runtime"
installed_size=$(du -sk --exclude=DEBIAN "$deb_root" | cut -f1)
cat > "$deb_root/DEBIAN/control" <<EOF
Package: orvelstream
Version: $version
Architecture: $deb_arch
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends
Recommends: pipewire-pulse | pulseaudio, xdg-utils, xdg-desktop-portal, xdg-desktop-portal-gnome | xdg-desktop-portal-kde | xdg-desktop-portal-wlr
Section: video
Priority: optional
Description: stream the screen and system sound into an Orvel room
 Orvel Stream broadcasts, live, what is on the primary screen together with
 the sound the computer plays, into the Orvel room the user is in, over
 WebRTC. A small window signs the user in, picks the quality, starts and
 stops the stream and shows its health; a tray icon mirrors its state.
EOF
(cd "$deb_root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$deb_root/DEBIAN/md5sums"
chmod 644 "$deb_root/DEBIAN/control" "$deb_root/DEBIAN/md5sums"
find "$deb_root" -type d -exec chmod 755 {} +
find "$deb_root" -exec touch -h -d "@$epoch" {} +

mkdir -p "$out"
deb=$out/orvelstream_${version}_${deb_arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$deb_root" "$deb" >/dev/null

# --- the portable bundle -----------------------------------------------------------------------
bundle=$work/bundle/orvelstream
mkdir -p "$bundle"
install -m 755 "$work/orvelstream" "$bundle/orvelstream"
install -m 755 "$work/orvelstream-publish" "$bundle/orvelstream-publish"
install -m 644 "$work/orvelstream-engine.so" "$bundle/orvelstream-engine.so"
cp -R "$share" "$bundle/share"
install -m 755 packaging/portable/install.sh "$bundle/install.sh"
runtime_list=$(echo "$depends" | sed -e 's/ *([^)]*)//g' -e 's/ *|[^,]*//g' -e 's/, */ /g' | fold -s -w 94 |
               sed -e 's/ *$//' -e 's/^/  /' | sed -e ':a' -e 'N' -e '$!ba' -e 's/\n/\\n/g')
sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" -e "s/@RUNTIME_PACKAGES@/$runtime_list/" \
  packaging/portable/README > "$bundle/README"
# The updater knows a bundle by this file beside the program, and takes a new bundle only when this
# sentence names the version and platform it was announced as: keep its form.
printf 'Orvel Stream %s, portable bundle for linux-%s. This folder updates itself in place.\n' \
  "$version" "$arch" > "$bundle/orvelstream.portable"
find "$bundle" -type d -exec chmod 755 {} +
tarball=$out/orvelstream-${version}-linux-${arch}.tar.gz
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner -C "$work/bundle" -cf - orvelstream |
  gzip -9n > "$tarball"

# --- signatures and the update manifest ----------------------------------------------------------
artifacts=("$deb" "$tarball")
if [ -n "${MINISIGN_KEY:-}" ]; then
  for f in "$deb" "$tarball"; do
    rm -f "$f.minisig"
    run_minisign -S -s "$MINISIGN_KEY" -m "$f" -x "$f.minisig" \
      -t "file:$(basename "$f") version:$version platform:linux-$arch" >/dev/null
    minisign -V -q -p "$work/signing.pub" -m "$f" -x "$f.minisig" >/dev/null || fail "the signature of $f does not verify"
    artifacts+=("$f.minisig")
  done
  manifest=$out/latest-linux-$arch.json
  MANIFEST_VERSION=$version MANIFEST_NOTES=${RELEASE_NOTES:-} MANIFEST_DATE=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ) \
  MANIFEST_PLATFORM=linux-$arch MANIFEST_URL="${download_base%/}/$(basename "$tarball")" \
  MANIFEST_SIGNATURE=$(base64 -w0 "$tarball.minisig") \
    node -e '
      const e = process.env;
      const manifest = {
        version: e.MANIFEST_VERSION,
        notes: e.MANIFEST_NOTES || null,
        pub_date: e.MANIFEST_DATE,
        platforms: { [e.MANIFEST_PLATFORM]: { url: e.MANIFEST_URL, signature: e.MANIFEST_SIGNATURE } },
      };
      process.stdout.write(JSON.stringify(manifest, null, 2) + "\n");' > "$manifest"
  artifacts+=("$manifest")
fi

(cd "$out" && sha256sum "${artifacts[@]##*/}") > "$out/SHA256SUMS"

for f in "${artifacts[@]}"; do
  say "$(du -h "$f" | cut -f1)	$f"
done
say "depends: $depends"
