#!/bin/sh
# Installs what a fresh Debian machine lacks to build and test the library; "bootstrap.sh fuzz" also
# installs clang with its sanitizer and fuzzer runtimes, which only the fuzz targets need.
set -e
pkgs=""
need() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed" || pkgs="$pkgs $1"; }
# ccache: the compiler cache every build goes through; python3 with numpy, pip and setuptools: the
# Python package and its tests; pkg-config: the install check;
# fonts-dejavu-core: the font the label glyphs are rasterised from; libopenmpi-dev and openmpi-bin:
# training across processes and machines (the QUILLON_MPI option) and its mpirun tests.
for p in cmake ninja-build g++ make ccache libgtest-dev libbenchmark-dev libstb-dev fonts-dejavu-core \
         python3 python3-numpy python3-pip python3-setuptools pkg-config binutils libopenmpi-dev openmpi-bin; do
  need $p
done
if [ "$1" = fuzz ]; then
  for p in clang libclang-rt-14-dev; do need $p; done
fi
[ -z "$pkgs" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "bootstrap: installing$pkgs"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $pkgs >/dev/null
else
  echo "bootstrap: missing packages. Run as root:"
  echo "  apt-get install -y$pkgs"
  exit 1
fi
