// Shared by the fuzz targets: refused inputs end in an exception from the fatal-error handler instead
// of the process exit, and fuzz bytes reach the file readers through a per-process scratch file.
#pragma once
#include "quillon.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

struct fuzz_refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void fuzz_throw_refusal(const char *message) { throw fuzz_refusal(message); }

// Silences the library's progress printing and installs the refusal handler; call once.
inline void fuzz_setup()
{
    set_fatal_error_handler(fuzz_throw_refusal);
    if (!freopen("/dev/null", "w", stdout)) perror("freopen");
}

inline std::string fuzz_scratch_path(const char *name)
{
    return "/tmp/quillon_fuzz_" + std::to_string(getpid()) + "_" + name;
}

inline std::string fuzz_write_file(const char *name, const uint8_t *data, size_t size)
{
    const std::string path = fuzz_scratch_path(name);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    return path;
}
