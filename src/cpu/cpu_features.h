// The one probe of the processor's features and the one selector of the CPU path: every fast path
// asks cpu_allows whether it may use a feature; QUILLON_CPU or gemm_select_path bounds the answer so
// that tests and benchmarks can compare the paths on one machine.
#pragma once

// Processor features, detected once on first use; the first detection prints its message. Fast
// paths ask cpu_allows below, which also honours the selected path.
int is_avx();
int is_fma_avx2();
// AVX-512F with the wide register state enabled by the operating system (no message).
int is_avx512();
// The population-count instruction of the bit-packed product (no message).
int is_popcnt();
// The 8-bit dot-product instructions on 512-bit (with AVX-512BW) and on 256-bit registers, and the
// bfloat16 pair instruction on 512-bit registers (no message).
int is_avx512_vnni();
int is_avx_vnni();
int is_avx512_bf16();
// The tile instructions for 8-bit and bfloat16 products (AMX), with AVX-512F for their finishing and
// the operating system's leave to use the tile data state: asked once, and a refusal (an old kernel,
// a sandbox) leaves 0, so the other paths run (no message).
int is_amx_int8();
int is_amx_bf16();
// How that leave is asked, in the form of the arch_prctl call (0 on success, else -1 and errno).
// Tests put in one that refuses, before the first question, to see the other paths take over;
// later it has no effect.
using tile_permission_request = long (*)(int code, unsigned long argument);
void cpu_set_tile_permission_request(tile_permission_request request);

// Which path the matrix product and every other vector kernel take. AUTO picks the widest the
// processor has; the others exist so tests and benchmarks can compare the paths on one machine.
enum GEMM_PATH { GEMM_PATH_AUTO = 0, GEMM_PATH_PLAIN = 1, GEMM_PATH_AVX2 = 2, GEMM_PATH_AVX512 = 3 };
int gemm_path_available(GEMM_PATH path);
// Returns the previous selection; an unavailable path falls back to AUTO.
GEMM_PATH gemm_select_path(GEMM_PATH path);
// The path AUTO resolves to on this processor.
GEMM_PATH gemm_auto_path();
// The path in use now: the selection, or what AUTO resolves to. Every vector kernel follows it.
// The selection starts as QUILLON_CPU=plain|avx2|avx512|amx says (read once, at the first question;
// a path the processor lacks gives the widest one below it), AUTO when unset. The tiles are no
// path of their own, so that the vector kernels' comparisons with GEMM_PATH_AVX512 hold: amx names
// AUTO where the tiles can be used, and avx512 is AVX-512 without them.
GEMM_PATH gemm_active_path();

// The one question every fast path asks: may it use this processor feature? Only when the
// processor has it and the selected path allows it: AUTO allows all, PLAIN none, AVX512 all but the
// tiles, AVX2 neither AVX-512 nor its extensions nor the tiles.
enum CPU_FEATURE {
    CPU_AVX,
    CPU_FMA_AVX2,
    CPU_AVX512,
    CPU_POPCNT,
    CPU_AVX512_VNNI,
    CPU_AVX_VNNI,
    CPU_AVX512_BF16,
    CPU_AMX_INT8,
    CPU_AMX_BF16
};
int cpu_allows(CPU_FEATURE feature);
// The path a QUILLON_CPU word names, lowered to what the processor has; 0 for another word.
int cpu_path_from_text(const char *text, GEMM_PATH *path);
