# Entry points for a fresh machine: each target bootstraps what is missing, configures and builds.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
# The GPU build that `make test` adds when the CUDA compiler is installed: one architecture keeps it short.
GPU_BUILD ?= build-gpu
GPU_ARCH ?= 75
NVCC ?= $(shell command -v nvcc 2>/dev/null || ls /usr/local/cuda/bin/nvcc 2>/dev/null)

FUZZ_SECONDS ?= 60
# A compiler cache (ccache, installed by the bootstrap) keeps rebuilds cheap. Paths under the checkout
# are hashed relative to it and the build directory is not hashed, so a clone in another folder, or the
# install check's host project, is served from what an earlier build compiled. The settings travel in
# the launcher, so ctest and ninja run by hand in a build directory use them too. Evaluated by the
# shell when a recipe runs, after the bootstrap has installed ccache.
CACHE_LAUNCHER = env;CCACHE_BASEDIR=$(CURDIR);CCACHE_NOHASHDIR=true;ccache
CACHE_LAUNCHERS = $$(command -v ccache >/dev/null && echo "-DCMAKE_C_COMPILER_LAUNCHER=$(CACHE_LAUNCHER)" \
                     "-DCMAKE_CXX_COMPILER_LAUNCHER=$(CACHE_LAUNCHER)" "-DCMAKE_CUDA_COMPILER_LAUNCHER=$(CACHE_LAUNCHER)")
# The suites that start threads: the data loaders, the JSON sender, training, its per-image loss
# workers and the CPU thread pool.
TSAN_TESTS = test_data test_http_stream test_detector test_vumo_loss test_thread_pool test_low_precision_layers
FUZZ_TARGETS = fuzz_cfg fuzz_weights fuzz_labels fuzz_image

GPU_SIM_BUILD ?= build-gpu-sim

.PHONY: all bootstrap configure build test test-cpu build-gpu test-gpu test-gpu-sim install demo demo-train bench asan tsan fuzz clean

all: build

bootstrap:
	@scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CACHE_LAUNCHERS) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: test-cpu test-gpu

test-cpu: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# QUILLON_GPU=ON built and tested like the CPU build (without a device it must behave exactly as it).
build-gpu: bootstrap
	@if [ -z "$(NVCC)" ]; then echo "build-gpu: no nvcc, the GPU build is not checked"; exit 0; fi; \
	cmake -S . -B $(GPU_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_GPU=ON $(CACHE_LAUNCHERS) \
	      -DCMAKE_CUDA_COMPILER=$(NVCC) -DCMAKE_CUDA_ARCHITECTURES=$(GPU_ARCH) $(CMAKE_FLAGS) >/dev/null && \
	cmake --build $(GPU_BUILD) -j $(JOBS)

test-gpu: build-gpu
	@if [ -z "$(NVCC)" ]; then exit 0; fi; cd $(GPU_BUILD) && ctest --output-on-failure -j $(JOBS)

# The GPU build on the simulated device (no CUDA compiler, no device): the device code runs on the
# host, strict about device memory, stream order and capture, under AddressSanitizer.
test-gpu-sim: bootstrap
	@cmake -S . -B $(GPU_SIM_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_GPU=ON \
	      -DQUILLON_DEVICE_SIM=ON -DQUILLON_SANITIZE=address $(CACHE_LAUNCHERS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(GPU_SIM_BUILD) -j $(JOBS)
	@cd $(GPU_SIM_BUILD) && ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# Header, libraries, program, CMake package and pkg-config files under PREFIX.
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

demo: build
	@examples/demo.sh $(BUILD)

demo-train: build
	@examples/shapes/train.sh $(BUILD)

bench: bootstrap
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_BENCH=ON -DQUILLON_TESTS=OFF $(CACHE_LAUNCHERS) >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bench/run.sh build-bench

asan: bootstrap
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=address,undefined $(CACHE_LAUNCHERS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

tsan: bootstrap
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=thread $(CACHE_LAUNCHERS) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS) \
		-R '^($(shell echo $(TSAN_TESTS) | tr ' ' '|'))$$'

fuzz:
	@scripts/bootstrap.sh fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF $(CACHE_LAUNCHERS) >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-asan build-bench build-tsan build-fuzz $(GPU_BUILD) $(GPU_SIM_BUILD) $(BUILD)-subproject
