// The transport under training across processes: MPI when the build has it and an MPI launcher
// (mpirun, srun) started this process, otherwise one process alone. Every call but the questions is
// a collective: each process of the job makes it, in the same order.
#pragma once
#include <cstddef>
#include <vector>

// Joins the launcher's job when there is one. Returns the number of processes (1 alone).
int group_join();
int group_rank();
int group_size();
int group_local_rank();  // rank among the processes on this machine
// In place, element-wise across the processes: the sum of every process's values.
void group_sum(float *values, size_t count);
// Rank 0's bytes into every process's buffer.
void group_broadcast(void *bytes, size_t size);
// Every process's value, in rank order, on every process.
std::vector<int> group_gather(int value);
// Leaves the job (every process must call it before the process ends normally).
void group_leave();
