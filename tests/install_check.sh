#!/bin/sh
# Installs the build into a temporary prefix and builds the example host three ways: with
# find_package against that prefix, with pkg-config against it, and with add_subdirectory of the
# source tree (library target only); each must print the same version line and the same boxes as
# the quillon program finds.
# usage: install_check.sh <build dir> <source dir>
set -e
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
shapes=$src/examples/shapes

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/quillon.h include/quillon_version.h bin/quillon; do
    test -e "$prefix/$f" || { echo "install_check: $f was not installed" >&2; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name quillon.pc)")/..
for f in libquillon.so libquillon.so.0 libquillon.a cmake/quillon/quillonConfig.cmake \
         cmake/quillon/quillonConfigVersion.cmake; do
    test -e "$libdir/$f" || { echo "install_check: $f was not installed" >&2; exit 1; }
done

"$build/shapes_gen" "$tmp/shapes" 1 1 >/dev/null
picture=$tmp/shapes/valid/00000.jpg
expected=$tmp/expected
"$prefix/bin/quillon" --version >"$expected"
"$prefix/bin/quillon" detect "$shapes/shapes.cfg" "$shapes/shapes.weights" "$picture" -thresh 0.2 -quiet |
    grep '^class_id=' >>"$expected"
test "$(wc -l <"$expected")" -gt 1 || { echo "install_check: the picture has no boxes" >&2; exit 1; }

check() {
    "$1" "$shapes/shapes.cfg" "$shapes/shapes.weights" "$picture" >"$tmp/got" 2>/dev/null
    if ! cmp -s "$expected" "$tmp/got"; then
        echo "install_check: $2 host printed something else:" >&2
        diff "$expected" "$tmp/got" >&2
        exit 1
    fi
    echo "install_check: $2 host ok"
}

cmake -S "$src/examples/host" -B "$tmp/find" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/find" >/dev/null
check "$tmp/find/host" find_package

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
test "$(pkg-config --modversion quillon)" = "$(sed 's/quillon //' "$tmp/expected" | head -1)"
# shellcheck disable=SC2046
cc -o "$tmp/pc_host" "$src/examples/host/host.c" $(pkg-config --cflags --libs quillon) \
    -Wl,-rpath,"$(pkg-config --variable=libdir quillon)"
check "$tmp/pc_host" pkg-config

# The host's build directory sits beside this build's, so that the library's compile commands (paths
# relative to the build directory) are the same as here: with the same compiler launcher (a compiler
# cache) the library is then not compiled a second time.
sub=$build-subproject
trap 'rm -rf "$tmp" "$sub"' EXIT
launcher=$(sed -n 's/^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=//p' "$build/CMakeCache.txt")
cmake -S "$src/examples/host/subproject" -B "$sub" -G Ninja -DQUILLON_SOURCE="$src" \
      ${launcher:+-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} >/dev/null
cmake --build "$sub" --target host >/dev/null
check "$sub/host" add_subdirectory
