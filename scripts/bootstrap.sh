#!/bin/sh
# Installs what a fresh Debian machine lacks to build and test the library; "bootstrap.sh fuzz" also
# installs clang with its sanitizer and fuzzer runtimes, which only the fuzz targets need.
set -e
pkgs=""
need() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed" || pkgs="$pkgs $1"; }
# ccache: the compiler cache every build goes through; python3 with numpy, pip and setuptools: the
# Python package and its tests; pkg-config: the install check;
# fonts-dejavu-core: the font the label glyphs are rasterised from; nlohmann-json3-dev and
# libpugixml-dev: reading and writing the annotation files of dataset import and export; libav*-dev and
# libswscale-dev: the video module (reading files, cameras and streams, writing annotated video);
# libmicrohttpd-dev: the video module's live view server; ffmpeg: the video tests encode their clips
# and serve a loopback stream with it; chromium, chromium-driver and python3-selenium: the live view's
# test in a headless browser; libonnx-dev and libprotobuf-dev: the ONNX writer (its schema, checker
# and protobuf records); nodejs with npm: the independent runtime the exported models are checked
# against (installed from npm below, for the tests only); libopenmpi-dev and openmpi-bin: training
# across processes and machines (the QUILLON_MPI option) and its mpirun tests; python3-onnx: the
# 8-bit model bench/onnx_compare.py gives the runtime (its graph helpers and checker).
for p in cmake ninja-build g++ make ccache libgtest-dev libbenchmark-dev libstb-dev fonts-dejavu-core \
         python3 python3-numpy python3-pip python3-setuptools pkg-config binutils \
         nlohmann-json3-dev libpugixml-dev \
         libavformat-dev libavcodec-dev libavdevice-dev libavutil-dev libswscale-dev libmicrohttpd-dev ffmpeg \
         chromium chromium-driver python3-selenium \
         libonnx-dev libprotobuf-dev nodejs libopenmpi-dev openmpi-bin python3-onnx; do need $p; done
# A Node.js from elsewhere brings its own npm, which Debian's npm package would conflict with.
command -v npm >/dev/null || need npm
if [ "$1" = fuzz ]; then
  for p in clang libclang-rt-14-dev; do need $p; done
fi
if [ -n "$pkgs" ]; then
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
fi
# The test runtime of the ONNX export, at the version its package-lock pins, beside the tests
# (node_modules is not tracked). Install scripts are skipped: they only fetch optional GPU parts.
runtime="$(cd "$(dirname "$0")/.." && pwd)/tests/export/runtime"
if ! cmp -s "$runtime/package-lock.json" "$runtime/node_modules/.installed-lock.json"; then
  echo "bootstrap: installing the ONNX test runtime into $runtime/node_modules"
  # A machine that cannot reach the registry still builds and tests: the comparisons with the runtime
  # then say they are skipped (CI requires them).
  if (cd "$runtime" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null); then
    cp "$runtime/package-lock.json" "$runtime/node_modules/.installed-lock.json"
  else
    echo "bootstrap: could not install the ONNX test runtime; the tests that compare with it are skipped"
  fi
fi
