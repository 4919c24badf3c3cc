// The process group over MPI. MPI is initialised only when a launcher's environment names a job:
// a plain start stays one process and never waits for a runtime it does not need. A process that
// dies leaves the launcher to end the others (mpirun does at once; under Slurm, --kill-on-bad-exit).
#include "cluster/process_group.h"

#include "base/utils.h"

#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

bool joined = false;      // this module initialised MPI and leaves it at the end
int rank = 0, size = 1, local_rank = 0;

// The variables the launchers set in each process they start (Open MPI's own, PMIx, PMI-2 under Slurm).
bool started_by_launcher()
{
    for (const char *name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
        if (getenv(name)) return true;
    return false;
}

// MPI counts are int: larger transfers go in pieces.
constexpr size_t largest_piece = INT_MAX / 8;

}  // namespace

int group_join()
{
    int initialised = 0, finalised = 0;
    MPI_Initialized(&initialised);
    MPI_Finalized(&finalised);
    // MPI cannot start twice in one process: a second training run after the first has left trains alone.
    if (finalised) return 1;
    if (!initialised) {
        if (!started_by_launcher()) return 1;
        int provided = 0;
        // Loader and worker threads never call MPI; the training thread makes every call.
        if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS)
            quillon_error("MPI could not be initialised");
        joined = true;
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm local;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &local);
    MPI_Comm_rank(local, &local_rank);
    MPI_Comm_free(&local);
    return size;
}

int group_rank() { return rank; }
int group_size() { return size; }
int group_local_rank() { return local_rank; }

void group_sum(float *values, size_t count)
{
    if (size == 1) return;
    for (size_t done = 0; done < count; done += largest_piece)
        MPI_Allreduce(MPI_IN_PLACE, values + done, (int)std::min(largest_piece, count - done), MPI_FLOAT, MPI_SUM,
                      MPI_COMM_WORLD);
}

void group_broadcast(void *bytes, size_t count)
{
    if (size == 1) return;
    for (size_t done = 0; done < count; done += largest_piece)
        MPI_Bcast((char *)bytes + done, (int)std::min(largest_piece, count - done), MPI_BYTE, 0, MPI_COMM_WORLD);
}

std::vector<int> group_gather(int value)
{
    std::vector<int> all(size, value);
    if (size > 1) MPI_Allgather(&value, 1, MPI_INT, all.data(), 1, MPI_INT, MPI_COMM_WORLD);
    return all;
}

void group_leave()
{
    if (!joined) return;
    MPI_Finalize();
    joined = false;
    rank = 0;
    size = 1;
    local_rank = 0;
}
