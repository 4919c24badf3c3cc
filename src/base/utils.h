// Small routines every subsystem leans on: the fatal exit, allocate-or-exit, the line reader,
// string and path helpers, the two random generators and array statistics.
#pragma once
#include "quillon.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

[[noreturn]] void fatal_error(const char *message, const char *source_file, const char *function_name, int line);
[[noreturn]] void fatal_open_error(const char *path);
// Every fatal path ends here: the host's handler (set_fatal_error_handler) gets the message, else the
// process ends with the given status without running static destructors.
[[noreturn]] void fatal_exit(const char *message, int status);
// What a fatal exit frees before it hands over to the host's handler, which throws or longjmps past
// the frames that own a half-built object (a network, a layer): nothing could free it afterwards. A
// guard registers one object for its scope; without a handler the process ends and nothing is freed.
class release_on_fatal {
public:
    release_on_fatal(void (*release)(void *), void *object);
    ~release_on_fatal();
    release_on_fatal(const release_on_fatal &) = delete;
    release_on_fatal &operator=(const release_on_fatal &) = delete;
    void release() const { release_(object_); }

private:
    void (*release_)(void *);
    void *object_;
};
// Prints the formatted message to stream, then fatal_exit with it.
[[noreturn]] void fatal_message(FILE *stream, int status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// When standard input is a terminal, waits for a key (the line it ends) and takes it; otherwise returns
// at once.
void wait_for_key();

// The one route of informational output (tables, progress, notices) to stream: silent under
// set_verbosity(0). Errors and warnings are printed directly.
void info_print(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool info_enabled();

void *calloc_or_exit(size_t count, size_t size, const char *source_file, const char *function_name, int line);
void *malloc_or_exit(size_t size, const char *source_file, const char *function_name, int line);
void *realloc_or_exit(void *ptr, size_t size, const char *source_file, const char *function_name, int line);
const char *format_byte_size(int64_t n);

// A source location as the project path ("src/parser.cpp"), not the path of the build machine.
constexpr const char *project_source_path(const char *file)
{
    const char *path = file;
    for (const char *s = file; *s; ++s)
        if (s[0] == 's' && s[1] == 'r' && s[2] == 'c' && s[3] == '/' && (s == file || s[-1] == '/')) path = s;
    return path;
}
#define QUILLON_FILE project_source_path(__FILE__)
// How reports name a project source: "src/<file>", the folder inside src/ left out, so that a report
// keeps its form wherever the file lives in the tree. Other paths come back unchanged; out holds the
// shortened form.
const char *source_module_path(const char *source_file, char *out, size_t size);

// Every allocation site reports its own location.
#define xcalloc(count, size) calloc_or_exit((count), (size), QUILLON_FILE, __func__, __LINE__)
#define xmalloc(size) malloc_or_exit((size), QUILLON_FILE, __func__, __LINE__)
#define xrealloc(ptr, size) realloc_or_exit((ptr), (size), QUILLON_FILE, __func__, __LINE__)
#define quillon_error(msg) fatal_error((msg), QUILLON_FILE, __func__, __LINE__)

// The next line without its "\n" or "\r\n" terminator, of any length; null at end of file. The
// caller frees it.
char *fgetl(FILE *fp);
char *copy_string(const char *s);
// atoi without its undefined overflow: a number beyond the int range saturates at INT_MIN or INT_MAX
// (and is then refused by the range checks of whoever reads it).
int parse_int(const char *text);
// Removes leading and trailing blanks and tabs in place (any length).
void trim(char *s);
// find_replace with the output's capacity: returns 0, leaving output empty, when the result does not
// fit in output_size bytes.
int find_replace_bounded(const char *text, const char *pattern, const char *replacement, char *output,
                         size_t output_size);
char *path_base_name(const char *path);
int *read_map(const char *path);
// label_path must hold strlen(image_path) + 1 bytes: the mapping never lengthens the path.
void image_path_to_label_path(const char *image_path, char *label_path);

float random_uniform(float min, float max);
// The strong generator draws from the system's entropy; seed_random_u32 switches the calling thread
// to a reproducible stream of that seed (0 switches it back), so a fixed seed reproduces a batch.
uint32_t random_u32();
void seed_random_u32(uint64_t seed);
float random_unit_float();
float random_uniform_strong(float min, float max);
int random_int_range(int min, int max);
float random_scale(float s);

float array_sum(const float *a, int n);
float array_variance(const float *a, int n);
void array_normalize(float *a, int n);
float array_magnitude(const float *a, int n);
int array_max_index(const float *a, int n);
void average_three_arrays(float **arrays, int count, float *out);
