#!/bin/sh
# Installs Orvel Stream from this folder for the current user, without root:
#   ~/.local/lib/orvelstream/                the program's folder (a copy of this one)
#   ~/.local/bin/orvelstream                 a link to the program
#   ~/.local/share/applications, icons, metainfo   the menu entry and its icon
# The installed program keeps itself up to date. Run again to reinstall over it;
# `install.sh --uninstall` removes it again (your sign-in and settings stay in
# ~/.local/share/dev.orvel.stream).
set -eu

app_id=dev.orvel.stream
here=$(cd "$(dirname "$0")" && pwd -P)
data=${XDG_DATA_HOME:-$HOME/.local/share}
lib_parent=$HOME/.local/lib
lib=$lib_parent/orvelstream
bin=$HOME/.local/bin

refresh_caches() {
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data/applications" 2>/dev/null || true
  command -v gtk-update-icon-cache >/dev/null 2>&1 && gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true
}

remove_menu_entry() {
  rm -f "$data/applications/$app_id.desktop" "$data/metainfo/$app_id.metainfo.xml"
  find "$data/icons/hicolor" -name "$app_id.png" -delete 2>/dev/null || true
  find "$data/icons/hicolor" -name "$app_id.svg" -delete 2>/dev/null || true
}

if [ "${1:-}" = "--uninstall" ]; then
  remove_menu_entry
  if [ -L "$bin/orvelstream" ] && [ "$(readlink "$bin/orvelstream")" = "$lib/orvelstream" ]; then
    rm -f "$bin/orvelstream"
  fi
  rm -rf "$lib" "$lib_parent/.orvelstream.previous" "$lib_parent"/.orvelstream.update-*
  refresh_caches
  echo "Orvel Stream is uninstalled. Your sign-in and settings stay in $data/$app_id."
  exit 0
fi
if [ $# -gt 0 ]; then
  echo "usage: $0 [--uninstall]" >&2
  exit 2
fi
if [ ! -x "$here/orvelstream" ] || [ ! -f "$here/orvelstream.portable" ]; then
  echo "install.sh: run me from the unpacked Orvel Stream folder" >&2
  exit 1
fi

# The program's folder: copied beside the old one, then swapped in with renames.
mkdir -p "$lib_parent" "$bin"
if [ "$here" != "$(cd "$lib_parent" && pwd -P)/orvelstream" ]; then
  staging=$(mktemp -d "$lib_parent/.orvelstream.install-XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  cp -R "$here/." "$staging/orvelstream"
  chmod 755 "$staging/orvelstream"
  if [ -e "$lib" ]; then
    mv "$lib" "$staging/old"
  fi
  mv "$staging/orvelstream" "$lib"
fi
ln -sfn "$lib/orvelstream" "$bin/orvelstream"

# Menu entry, icons and metainfo, pointing at the installed program by its full path: a desktop
# session may not have ~/.local/bin on its PATH.
remove_menu_entry
mkdir -p "$data/applications" "$data/metainfo"
lib_sed=$(printf '%s' "$lib" | sed 's/[\\|&]/\\&/g')
sed -e "s|^Exec=.*|Exec=\"$lib_sed/orvelstream\"|" -e "s|^TryExec=.*|TryExec=$lib_sed/orvelstream|" \
  "$lib/share/applications/$app_id.desktop" > "$data/applications/$app_id.desktop"
cp "$lib/share/metainfo/$app_id.metainfo.xml" "$data/metainfo/"
(cd "$lib/share/icons" && find hicolor -type f) | while read -r icon; do
  mkdir -p "$data/icons/$(dirname "$icon")"
  cp "$lib/share/icons/$icon" "$data/icons/$icon"
done
refresh_caches

echo "Orvel Stream is installed: start it from your applications menu, or run $bin/orvelstream"
case ":$PATH:" in
  *":$bin:"*) ;;
  *) echo "($bin is not on your PATH.)" ;;
esac
