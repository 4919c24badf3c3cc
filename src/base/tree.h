// The class hierarchy used by hierarchical softmax and region layers.
#pragma once
#include "quillon.h"

constexpr int TREE_NAME_SIZE = 256;  // per-node name buffer, terminating zero included

// Releases a hierarchy read by read_tree and its arrays; null is skipped.
void free_tree(tree *t);
