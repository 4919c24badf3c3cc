// The refusals of a section being built: the message names the layer's index and section.
#include "layers/layer_params.h"

#include "base/utils.h"

#include <cstdarg>
#include <cstdio>

namespace {
// The section being built, for the refusal message (builders of different networks may run at once).
thread_local int building_index = -1;
thread_local const char *building_section = "";
}  // namespace

void set_building_section(int index, const char *section)
{
    building_index = index;
    building_section = section;
}

void refuse_layer(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char reason[512];
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    if (building_index >= 0)
        fatal_message(stderr, 1, "Layer #%d %s: %s\n", building_index, building_section, reason);
    fatal_message(stderr, 1, "Section %s: %s\n", building_section, reason);
}

int checked_value(const char *key, int64_t value, int64_t lo, int64_t hi)
{
    if (value < lo || value > hi)
        refuse_layer("%s = %lld is out of range [%lld, %lld]", key, (long long)value, (long long)lo, (long long)hi);
    return (int)value;
}

int checked_product(const char *what, std::initializer_list<int64_t> factors)
{
    int64_t product = 1;
    for (int64_t f : factors) {
        if (f < 0 || (f && product > max_layer_values / f))
            refuse_layer("%s would exceed %lld values", what, (long long)max_layer_values);
        product *= f;
    }
    return (int)product;
}

