#!/bin/sh
# Builds OrvennaAudio.pkg, the package the program opens to install the virtual microphone: a tar
# archive with PackageInfo (the receipt identifier and version the installer registers) and the
# built plug-in bundle under payload/.
#
#   build-pkg.sh [BUILD_DIR [OUTPUT]]
#
# BUILD_DIR is a configured and built tree (build/debug by default); OUTPUT defaults to
# packaging/orvenna-audio-driver/dist/OrvennaAudio.pkg, where development builds of the program look.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/../.." && pwd)
build=${1:-$checkout/build/debug}
output=${2:-$here/dist/OrvennaAudio.pkg}

# The program checks and forgets the receipt under this identifier (kDriverReceiptId).
IDENTIFIER=com.orvenna.pkg.OrvennaAudio
VERSION=$(sed -n 's/^project(orvenna VERSION \([0-9.]*\).*/\1/p' "$checkout/CMakeLists.txt" | head -n 1)

bundle=$build/plugins/OrvennaMicrophone.driver
if [ ! -f "$bundle/Contents/Info" ] || [ ! -f "$bundle/Contents/Linux/OrvennaMicrophone.so" ]; then
  echo "build-pkg.sh: $bundle is not built; build the project first" >&2
  exit 1
fi
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/payload"
cp -R "$bundle" "$stage/payload/"
printf 'identifier=%s\nversion=%s\n' "$IDENTIFIER" "${VERSION:-0}" > "$stage/PackageInfo"
mkdir -p "$(dirname "$output")"
tar -c -f "$output.tmp" -C "$stage" --owner=0 --group=0 PackageInfo payload
mv -f "$output.tmp" "$output"
echo "$output"
