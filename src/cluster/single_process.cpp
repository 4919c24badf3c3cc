// The process group of a build without MPI: this process alone, so every collective is the identity.
#include "cluster/process_group.h"

int group_join() { return 1; }
int group_rank() { return 0; }
int group_size() { return 1; }
int group_local_rank() { return 0; }
void group_sum(float *, size_t) {}
void group_broadcast(void *, size_t) {}
std::vector<int> group_gather(int value) { return {value}; }
void group_leave() {}
