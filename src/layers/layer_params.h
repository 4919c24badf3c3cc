// What a layer kind's own code receives from the network builder and the kind table: the shape of
// its input, the checks that refuse a section, and its operation slots.
#pragma once
#include "base/list.h"
#include "base/option_list.h"
#include "base/utils.h"
#include "quillon.h"

#include <cstdint>
#include <initializer_list>

// What the builder hands to every layer parser: the shape produced by the previous layer.
struct size_params {
    int batch;
    int inputs;
    int h;
    int w;
    int c;
    int index;
    int time_steps;
    int train;
    network net;
};

// Images one training iteration takes across every process that trains the network together
// (batch x subdivisions x ranks): the unit of seen and of the schedule.
inline uint64_t images_per_iteration(const network &net)
{
    return (uint64_t)net.batch * (uint64_t)net.subdivisions * (uint64_t)(net.ranks > 1 ? net.ranks : 1);
}

// Largest number of values one array of a layer may hold: layers index their arrays with int across
// the whole batch.
constexpr int64_t max_layer_values = 2147483647;

// Shape checks made while a section is built. A refused section prints "Layer #<index> [<kind>]:
// <message>" to standard error and ends through the fatal exit (status 1).
[[noreturn]] void refuse_layer(const char *format, ...) __attribute__((format(printf, 1, 2)));
// value when lo <= value <= hi; otherwise the section is refused, naming the key.
int checked_value(const char *key, int64_t value, int64_t lo, int64_t hi);
// The product of non-negative factors when it stays within max_layer_values; otherwise the section is
// refused, naming what the product counts.
int checked_product(const char *what, std::initializer_list<int64_t> factors);

// The section being built, named in refusals; index < 0 outside the layer sections ([net]).
// The builder sets it before each section and clears it with (-1, "").
void set_building_section(int index, const char *section);

// Whether the kind's outputs are one 1 x 1 image of `outputs` channels (the kind table's fact).
bool outputs_form_one_image(LAYER_TYPE type);

// Fills the operation slots of l from the row of l.type; every make_*_layer calls it once the type is set.
void assign_kind_operations(layer &l);

// Whether layers of the kind fill per-cell track and class ids in training, which an embedding layer
// can learn from.
bool kind_assigns_cell_ids(LAYER_TYPE type);

// Releases a separately allocated sub-layer record and what it owns; null is skipped.
void free_sublayer(layer *l);

// A constructor's record while it is built: when a refusal or a failed allocation hands over to a
// host's fatal handler, what the record holds so far is released (free_layer). Every make_*_layer
// declares one right after its record.
struct layer_under_construction : release_on_fatal {
    explicit layer_under_construction(layer &l);
};
