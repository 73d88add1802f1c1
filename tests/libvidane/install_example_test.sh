#!/usr/bin/env bash
# install_example_test.sh BUILD_DIR SOURCE_DIR [FLAGS...]
# Installs the build tree to a temporary prefix, checks that only public headers went with it,
# builds examples/camera_still against the installed library through pkg-config (FLAGS: the
# sanitizer flags the library was built with) and runs it against the installed server, which
# starts on demand with the simulated camera. The still it saves is read back by ImageMagick.
set -euo pipefail
build=$1
src=$2
shift 2
flags="$*"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
headers=$(cd "$tmp/prefix/include" && find . -type f | sort)
echo "installed headers:" $headers
for h in $headers; do
  case "$h" in
    ./vidane/*.h) ;;
    *) echo "not a public header: $h" >&2; exit 1 ;;
  esac
  if grep -q '#include "' "$tmp/prefix/include/$h"; then
    grep -H '#include "' "$tmp/prefix/include/$h" | grep -v '"vidane/' && {
      echo "$h includes a header that is not installed" >&2; exit 1; }
  fi
done

pc=$(dirname "$(find "$tmp/prefix" -name vidane.pc | head -n1)")
PKG_CONFIG_PATH=$pc cmake -S "$src/examples/camera_still" -B "$tmp/example" -G Ninja \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$tmp/example"

export VIDANE_HOME=$tmp/home
mkdir -p "$VIDANE_HOME"
"$tmp/prefix/bin/vidanes" -RegServer
libdir=$(dirname "$(find "$tmp/prefix" -name 'libvidane.so*' | head -n1)")
LD_LIBRARY_PATH=$libdir "$tmp/example/camera_still" "$tmp/still.bmp"
read -r format size < <(identify -format '%m %wx%h\n' "$tmp/still.bmp")
echo "still: $format $size"
case "$format" in BMP*) ;; *) exit 1 ;; esac
[ "$size" = "640x480" ]
