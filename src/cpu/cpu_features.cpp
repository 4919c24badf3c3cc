// The one probe of the processor's features (cpuid, asked once per feature) and the one selector
// of the CPU path, started from QUILLON_CPU at the first question.
#include "cpu/cpu_features.h"
#include "base/utils.h"
#include "quillon.h"

#include <cpuid.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// -1 until detected. Concurrent first calls may both detect and print; they agree.
int avx_flag = -1;
int fma_avx2_flag = -1;
int avx512_flag = -1;
int popcnt_flag = -1;

void cpuid(unsigned leaf, unsigned subleaf, unsigned regs[4])
{
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    if (__get_cpuid_max(0, nullptr) < leaf) return;
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

} // namespace

int is_avx()
{
    if (avx_flag < 0) {
        unsigned r[4];
        cpuid(1, 0, r);
        avx_flag = (r[2] >> 28) & 1;
        info_print(stdout, avx_flag ? " Used AVX \n" : " Not used AVX \n");
    }
    return avx_flag;
}

int is_fma_avx2()
{
    if (fma_avx2_flag < 0) {
        unsigned r1[4], r7[4];
        cpuid(1, 0, r1);
        cpuid(7, 0, r7);
        fma_avx2_flag = ((r1[2] >> 12) & 1) && ((r7[1] >> 5) & 1);
        info_print(stdout, fma_avx2_flag ? " Used FMA & AVX2 \n" : " Not used FMA & AVX2 \n");
    }
    return fma_avx2_flag;
}

int is_avx512()
{
    if (avx512_flag < 0) {
        unsigned r1[4], r7[4];
        cpuid(1, 0, r1);
        cpuid(7, 0, r7);
        int ok = ((r1[2] >> 27) & 1) && ((r1[2] >> 12) & 1) && ((r7[1] >> 16) & 1) && ((r7[1] >> 5) & 1);
        if (ok) {
            // The 512-bit path would fault where the operating system keeps the wide state disabled:
            // XMM, YMM, opmask and both halves of the ZMM registers must all be enabled.
            unsigned lo, hi;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            ok = (lo & 0xE6) == 0xE6;
        }
        avx512_flag = ok;
    }
    return avx512_flag;
}

int is_popcnt()
{
    if (popcnt_flag < 0) {
        unsigned r[4];
        cpuid(1, 0, r);
        popcnt_flag = (r[2] >> 23) & 1;
    }
    return popcnt_flag;
}

int is_avx512_vnni()
{
    static const int flag = [] {
        unsigned r7[4];
        cpuid(7, 0, r7);
        return is_avx512() && ((r7[1] >> 30) & 1) && ((r7[2] >> 11) & 1);
    }();
    return flag;
}

int is_avx_vnni()
{
    static const int flag = [] {
        unsigned r71[4];
        cpuid(7, 1, r71);
        return is_fma_avx2() && ((r71[0] >> 4) & 1);
    }();
    return flag;
}

int is_avx512_bf16()
{
    static const int flag = [] {
        unsigned r7[4], r71[4];
        cpuid(7, 0, r7);
        cpuid(7, 1, r71);
        return is_avx512() && ((r7[1] >> 30) & 1) && ((r71[0] >> 5) & 1);
    }();
    return flag;
}

namespace {

#if defined(__linux__)
long ask_kernel(int code, unsigned long argument) { return syscall(SYS_arch_prctl, code, argument); }
#else
long ask_kernel(int, unsigned long) { return -1; }
#endif

tile_permission_request tile_request = ask_kernel;

// Linux keeps the 8 KB tile data state disabled (its first use faults) until the process asks for
// it; the permission then holds for every thread of the process.
int tile_state_usable()
{
    static const int usable = [] {
        constexpr int ARCH_GET_XCOMP_PERM = 0x1022, ARCH_REQ_XCOMP_PERM = 0x1023, XFEATURE_XTILEDATA = 18;
        if (!is_avx512()) return 0;  // which also makes xgetbv safe to execute
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // The tile configuration and the tile data, both enabled by the operating system.
        if ((lo & 0x60000) != 0x60000) return 0;
        if (tile_request(ARCH_REQ_XCOMP_PERM, XFEATURE_XTILEDATA) != 0) return 0;
        unsigned long granted = 0;
        if (tile_request(ARCH_GET_XCOMP_PERM, (unsigned long)&granted) != 0) return 0;
        return (int)((granted >> XFEATURE_XTILEDATA) & 1);
    }();
    return usable;
}

// CPUID leaf 7 EDX: the tile bit and the given instruction group's bit.
int has_tiles_with(int bit)
{
    unsigned r7[4];
    cpuid(7, 0, r7);
    return ((r7[3] >> 24) & 1) && ((r7[3] >> bit) & 1) && tile_state_usable();
}

} // namespace

void cpu_set_tile_permission_request(tile_permission_request request) { tile_request = request; }

int is_amx_int8()
{
    static const int flag = has_tiles_with(25);
    return flag;
}

int is_amx_bf16()
{
    static const int flag = has_tiles_with(22);
    return flag;
}

extern "C" QUILLON_API void init_cpu(void)
{
    is_avx();
    is_fma_avx2();
}

namespace {

// The widest available path not above the one asked for.
GEMM_PATH clamp_to_processor(GEMM_PATH path)
{
    if (path == GEMM_PATH_AVX512 && !is_avx512()) path = GEMM_PATH_AVX2;
    if (path == GEMM_PATH_AVX2 && !is_fma_avx2()) path = GEMM_PATH_PLAIN;
    return path;
}

// QUILLON_CPU=plain|avx2|avx512|amx forces a path from the start; unset, the widest one is used.
GEMM_PATH path_from_environment()
{
    const char *text = getenv("QUILLON_CPU");
    if (!text || !*text) return GEMM_PATH_AUTO;
    GEMM_PATH path;
    if (cpu_path_from_text(text, &path)) return path;
    fprintf(stderr, " QUILLON_CPU=%s is not plain, avx2, avx512 or amx: the widest path is used \n", text);
    return GEMM_PATH_AUTO;
}

// The selection, read from the environment on first use.
GEMM_PATH &selected_path()
{
    static GEMM_PATH path = path_from_environment();
    return path;
}

} // namespace

int cpu_path_from_text(const char *text, GEMM_PATH *path)
{
    const struct {
        const char *name;
        GEMM_PATH path;
    } names[] = {{"plain", GEMM_PATH_PLAIN}, {"avx2", GEMM_PATH_AVX2}, {"avx512", GEMM_PATH_AVX512}};
    // The tiles are what AUTO adds to AVX-512; without them amx is the widest path below.
    if (text && !strcmp(text, "amx")) {
        *path = is_amx_int8() || is_amx_bf16() ? GEMM_PATH_AUTO : clamp_to_processor(GEMM_PATH_AVX512);
        return 1;
    }
    for (const auto &n : names)
        if (text && !strcmp(text, n.name)) {
            *path = clamp_to_processor(n.path);
            return 1;
        }
    return 0;
}

int cpu_allows(CPU_FEATURE feature)
{
    // The processor is asked first, so its messages come when they always did.
    const int has = feature == CPU_AVX             ? is_avx()
                    : feature == CPU_FMA_AVX2      ? is_fma_avx2()
                    : feature == CPU_AVX512        ? is_avx512()
                    : feature == CPU_AVX512_VNNI   ? is_avx512_vnni()
                    : feature == CPU_AVX_VNNI      ? is_avx_vnni()
                    : feature == CPU_AVX512_BF16   ? is_avx512_bf16()
                    : feature == CPU_AMX_INT8      ? is_amx_int8()
                    : feature == CPU_AMX_BF16      ? is_amx_bf16()
                                                   : is_popcnt();
    if (!has) return 0;
    const bool tiles = feature == CPU_AMX_INT8 || feature == CPU_AMX_BF16;
    switch (selected_path()) {
    case GEMM_PATH_PLAIN: return 0;
    case GEMM_PATH_AVX2:
        return feature != CPU_AVX512 && feature != CPU_AVX512_VNNI && feature != CPU_AVX512_BF16 && !tiles;
    case GEMM_PATH_AVX512: return !tiles;
    case GEMM_PATH_AUTO: break;
    }
    return 1;
}

int gemm_path_available(GEMM_PATH path)
{
    init_cpu();
    switch (path) {
    case GEMM_PATH_AUTO:
    case GEMM_PATH_PLAIN: return 1;
    case GEMM_PATH_AVX2: return is_fma_avx2();
    case GEMM_PATH_AVX512: return is_avx512();
    }
    return 0;
}

GEMM_PATH gemm_select_path(GEMM_PATH path)
{
    const GEMM_PATH previous = selected_path();
    selected_path() = gemm_path_available(path) ? path : GEMM_PATH_AUTO;
    return previous;
}

GEMM_PATH gemm_auto_path()
{
    if (is_avx512()) return GEMM_PATH_AVX512;
    if (is_fma_avx2()) return GEMM_PATH_AVX2;
    return GEMM_PATH_PLAIN;
}

GEMM_PATH gemm_active_path()
{
    const GEMM_PATH path = selected_path();
    return path == GEMM_PATH_AUTO ? gemm_auto_path() : path;
}
