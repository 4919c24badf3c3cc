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
# The suites that start threads: the data loaders, the JSON sender, training, its per-image loss
# workers and the CPU thread pool.
TSAN_TESTS = test_data test_http_stream test_detector test_vumo_loss test_thread_pool
FUZZ_TARGETS = fuzz_cfg fuzz_weights fuzz_labels fuzz_image

GPU_SIM_BUILD ?= build-gpu-sim

.PHONY: all bootstrap configure build test test-gpu test-gpu-sim install demo demo-train bench asan tsan fuzz clean

all: build

bootstrap:
	@scripts/bootstrap.sh

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-gpu

# QUILLON_GPU=ON built and tested like the CPU build (without a device it must behave exactly as it).
test-gpu: bootstrap
	@if [ -z "$(NVCC)" ]; then echo "test-gpu: no nvcc, the GPU build is not checked"; exit 0; fi; \
	cmake -S . -B $(GPU_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_GPU=ON \
	      -DCMAKE_CUDA_COMPILER=$(NVCC) -DCMAKE_CUDA_ARCHITECTURES=$(GPU_ARCH) $(CMAKE_FLAGS) >/dev/null && \
	cmake --build $(GPU_BUILD) -j $(JOBS) && cd $(GPU_BUILD) && ctest --output-on-failure -j $(JOBS)

# The GPU build on the simulated device (no CUDA compiler, no device): the device code runs on the
# host, strict about device memory, stream order and capture, under AddressSanitizer.
test-gpu-sim: bootstrap
	@cmake -S . -B $(GPU_SIM_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_GPU=ON \
	      -DQUILLON_DEVICE_SIM=ON -DQUILLON_SANITIZE=address $(CMAKE_FLAGS) >/dev/null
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
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_BENCH=ON -DQUILLON_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bench/run.sh build-bench

asan: bootstrap
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

tsan: bootstrap
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS) \
		-R '^($(shell echo $(TSAN_TESTS) | tr ' ' '|'))$$'

fuzz:
	@scripts/bootstrap.sh fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-asan build-bench build-tsan build-fuzz $(GPU_BUILD) $(GPU_SIM_BUILD)
