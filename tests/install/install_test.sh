#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses the installation from outside the source
# tree, as a user and as a host developer would: the installed rixconv on the samples (finding the
# modules in lib/rix on its own, or through RIX_MODULE_PATH), a C host built with pkg-config and
# one built with CMake's find_package, both loading modules from the installed module folder.
#
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER [CMAKE]
# Exits 0 when all of it works, 77 when a peer tool it compares with is missing, else 1.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
cc=$3
cmake=${4:-cmake}

for tool in pkg-config djpeg convert; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rix-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
prefix=$work/prefix
export KSTRACEPATH=$work
unset RIX_MODULE_PATH

step() { echo "== $*"; }
fail() { echo "FAILED: $*"; exit 1; }

step "cmake --install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >install.log 2>&1 || { cat install.log; fail "install"; }
for f in bin/rixconv share/man/man1/rixconv.1 \
         lib/rix/librixtif.so lib/rix/librixjpg.so lib/rix/librixpng.so \
         include/rix/rixframe.h include/rix/rixtif.h include/rix/rixjpg.h include/rix/rixpng.h \
         include/rix/xio.h include/rix/img.h \
         lib/libksbase.a lib/libksxio.a lib/libksimage.a lib/librixcommon.a \
         lib/pkgconfig/rix.pc lib/cmake/rix/rixConfig.cmake lib/cmake/rix/rixConfigVersion.cmake; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
if ls "$prefix"/bin/*.so >/dev/null 2>&1; then fail "modules installed beside the program"; fi
if command -v man >/dev/null; then
  MANWIDTH=80 man -l "$prefix/share/man/man1/rixconv.1" 2>man.err | grep -q "RIX_MODULE_PATH" || {
    cat man.err; fail "the man page does not render"; }
fi

cp "$src/samples/rose.jpg" "$src/samples/rose-rgb.png" "$src/samples/multipage-be.tif" .
djpeg -dct fast -pnm rose.jpg >djpeg.ppm

step "the installed rixconv"
"$prefix/bin/rixconv" rose.jpg multipage-be.tif >describe.txt || { cat describe.txt; fail "describe"; }
grep -q "rose.jpg: Independent JPEG Group's JFIF Format (JPEG module), 1 page" describe.txt || fail "describe JPEG"
grep -q "multipage-be.tif: Tagged Image File Format (TIFF module), 3 pages" describe.txt || fail "describe TIFF"
"$prefix/bin/rixconv" rose.jpg -o rose.png >convert.txt || { cat convert.txt; fail "convert"; }
cmp <(convert rose.png -depth 8 rgb:-) <(convert djpeg.ppm -depth 8 rgb:-) || fail "converted pixels"

step "RIX_MODULE_PATH"
mkdir elsewhere
cp "$prefix/bin/rixconv" elsewhere/
if elsewhere/rixconv rose.jpg >alone.txt 2>&1; then fail "a program without modules succeeded"; fi
grep -q "no module found" alone.txt || { cat alone.txt; fail "no word on the missing modules"; }
RIX_MODULE_PATH="$work/nowhere:$prefix/lib/rix" elsewhere/rixconv rose.jpg >path.txt 2>&1 || {
  cat path.txt; fail "RIX_MODULE_PATH"; }
grep -q "(JPEG module)" path.txt || fail "RIX_MODULE_PATH describe"

step "a C host built with pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
moduledir=$(pkg-config --variable=moduledir rix)
[ -e "$moduledir/librixjpg.so" ] || fail "pkg-config's moduledir $moduledir"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -o pkgconfig_host "$src/tests/install/pkgconfig_host.c" \
  $(pkg-config --cflags --libs rix) || fail "building the pkg-config host"
./pkgconfig_host "$moduledir" rose.jpg pkgconfig.ppm || fail "running the pkg-config host"
cmp pkgconfig.ppm djpeg.ppm || fail "the pkg-config host's pixels"

step "a C host built with find_package(rix)"
cp -r "$src/tests/install/cmake_host" cmake_host
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
"$cmake" -S cmake_host -B cmake_build "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >cmake.log 2>&1 || {
  cat cmake.log; fail "configuring the CMake host"; }
"$cmake" --build cmake_build >>cmake.log 2>&1 || { cat cmake.log; fail "building the CMake host"; }
cmake_build/cmake_host rose-rgb.png cmake.rgb rose.jpg cmake.ppm || fail "running the CMake host"
cmp cmake.rgb <(convert rose-rgb.png -depth 8 rgb:-) || fail "the CMake host's PNG pixels"
cmp cmake.ppm djpeg.ppm || fail "the CMake host's JPEG pixels"

echo "installation works"
