// Training across processes on this machine: 2 ranks started by mpirun on loopback. Without MPI in
// the build the tests are skipped.
#include "cluster/data_parallel_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

#ifdef QUILLON_MPIEXEC
constexpr const char *mpiexec = QUILLON_MPIEXEC;
#else
constexpr const char *mpiexec = nullptr;
#define QUILLON_MPI_RANK_PROGRAM ""
#endif

std::string read_file(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path &path, const std::string &text) { std::ofstream(path) << text; }

// mpirun for n local ranks: root allowed, more ranks than free cores allowed, shared memory only.
std::string mpirun(int n)
{
    return std::string(mpiexec) + " --oversubscribe --bind-to none --mca btl self,vader"
                                  " --mca btl_vader_single_copy_mechanism none -np " + std::to_string(n) + " ";
}

// A command run by the shell in its own process group, its output (both streams) into a file.
struct job {
    pid_t pid = -1;
    fs::path log;

    job(const std::string &command, fs::path log_path) : log(std::move(log_path))
    {
        setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
        setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
        // In a sanitized build the ranks skip the leak check: MPI keeps blocks to the end from plugins
        // it has unloaded, which a report cannot name or pass over. The training path's own memory is
        // checked by the tests that train in one process.
        const char *asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    // The exit status, or -1 when it has not ended within the seconds given (then it is killed).
    int wait(double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    ~job()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class MpiTraining : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        if (!mpiexec) GTEST_SKIP() << "built without MPI (QUILLON_MPI=OFF)";
        dir = fs::temp_directory_path() / ("quillon_mpi_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // A small three-class shapes dataset with its .data file (backup in dir/shapes/backup).
    fs::path make_dataset()
    {
        const fs::path shapes = dir / "shapes";
        const std::string command = std::string(QUILLON_BINARY_DIR) + "/shapes_gen " + shapes.string() + " 24 4 > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return shapes / "shapes.data";
    }
};

// A small detector on 64 x 64 pictures of the shapes dataset.
std::string detector_cfg(int max_batches)
{
    return "[net]\nbatch=4\nsubdivisions=1\nwidth=64\nheight=64\nchannels=3\nlearning_rate=0.001\nmomentum=0.9\n"
           "decay=0.0005\nburn_in=2\nmax_batches=" + std::to_string(max_batches) +
           "\npolicy=steps\nsteps=100000\nscales=.1\n\n"
           "[convolutional]\nbatch_normalize=1\nfilters=8\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
           "[maxpool]\nsize=2\nstride=2\n\n"
           "[convolutional]\nbatch_normalize=1\nfilters=16\nsize=3\nstride=1\npad=1\nactivation=leaky\n\n"
           "[maxpool]\nsize=2\nstride=2\n\n"
           "[convolutional]\nfilters=24\nsize=1\nstride=1\npad=1\nactivation=linear\n\n"
           "[vumo]\nmask=0,1,2\nanchors=12,12, 24,24, 40,40\nclasses=3\nnum=3\nmax=8\njitter=0\n"
           "ignore_thresh=0.7\ntruth_thresh=1\n";
}

std::string quillon_train(const fs::path &data, const std::string &cfg, const std::string &extra = "")
{
    return std::string(QUILLON_BINARY_DIR) + "/quillon detector train " + data.string() + " " + cfg +
           " -dont_show -threads 1" + extra;
}

TEST_F(MpiTraining, TwoRanksTrainAsOneProcessWithTheCombinedBatch)
{
    // The ranks' mini-batch of 4 in both; the reference has both ranks' subdivisions.
    write_file(dir / "rank.cfg", plain_cfg(8, 2));
    write_file(dir / "reference.cfg", plain_cfg(16, 4));
    job run(mpirun(2) + QUILLON_MPI_RANK_PROGRAM + " equal " + (dir / "rank.cfg").string() + " " +
                (dir / "reference.cfg").string() + " 10 " + dir.string(),
            dir / "log");
    EXPECT_EQ(run.wait(120), 0) << read_file(run.log);
    const std::string log = read_file(run.log);
    EXPECT_NE(log.find("worst relative difference"), std::string::npos) << log;
    EXPECT_NE(log.find("seen 160 and 160; iteration 10 and 10"), std::string::npos) << log;
    std::printf("%s", log.c_str());
}

TEST_F(MpiTraining, TwoRanksTrainTheDetectorAndRankZeroAloneWritesAndPrints)
{
    const fs::path data = make_dataset();
    write_file(dir / "small.cfg", detector_cfg(3));
    job run(mpirun(2) + quillon_train(data, (dir / "small.cfg").string()), dir / "log");
    const int status = run.wait(180);
    const std::string log = read_file(run.log);
    ASSERT_EQ(status, 0) << log;
    EXPECT_NE(log.find("Training across 2 processes"), std::string::npos) << log;
    // One progress line per iteration (rank 0's), counting both ranks' images.
    size_t lines = 0;
    for (size_t at = log.find(" avg loss"); at != std::string::npos; at = log.find(" avg loss", at + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << log;
    EXPECT_NE(log.find("3: "), std::string::npos) << log;
    EXPECT_NE(log.find("seconds, 24 images"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dir / "shapes/backup/small_final.weights")) << log;
}

TEST_F(MpiTraining, ARankWithADifferentCfgIsRefused)
{
    const fs::path data = make_dataset();
    write_file(dir / "a.cfg", detector_cfg(3));
    write_file(dir / "b.cfg", detector_cfg(4));
    // Rank 1 names another cfg file with other contents.
    const std::string command = mpirun(2) + "sh -c 'if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then c=" +
                                (dir / "b.cfg").string() + "; else c=" + (dir / "a.cfg").string() + "; fi; exec " +
                                quillon_train(data, "$c") + "'";
    job run(command, dir / "log");
    const int status = run.wait(120);
    const std::string log = read_file(run.log);
    EXPECT_NE(status, 0) << log;
    EXPECT_NE(status, -1) << log;
    EXPECT_NE(log.find("Training refused: rank 1's cfg file " + (dir / "a.cfg").string() + " differs from rank 0's"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Rank 1: the cfg file " + (dir / "b.cfg").string() + " differs from rank 0's"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(" avg loss"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(dir / "shapes/backup")) << log;
}

TEST_F(MpiTraining, AKilledRankEndsTheOtherWithAMessage)
{
    const fs::path data = make_dataset();
    write_file(dir / "long.cfg", detector_cfg(100000));
    // Each rank leaves its process id where the test finds it; exec keeps the id.
    const std::string command = mpirun(2) + "sh -c 'echo $$ > " + dir.string() +
                                "/pid.$OMPI_COMM_WORLD_RANK; exec " + quillon_train(data, (dir / "long.cfg").string()) +
                                "'";
    job run(command, dir / "log");
    // Training runs: rank 0 has printed a progress line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (read_file(run.log).find(" avg loss") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(read_file(run.log).find(" avg loss"), std::string::npos) << read_file(run.log);
    const pid_t rank_1 = (pid_t)std::stol(read_file(dir / "pid.1"));
    ASSERT_EQ(kill(rank_1, SIGKILL), 0);
    // The job ends by itself, well before the test's own limit, and says which rank died.
    const int status = run.wait(30);
    const std::string log = read_file(run.log);
    EXPECT_NE(status, -1) << "the job still ran 30 s after rank 1 was killed\n" << log;
    EXPECT_NE(status, 0) << log;
    EXPECT_NE(log.find("rank 1"), std::string::npos) << log;
    EXPECT_NE(log.find("signal 9"), std::string::npos) << log;
}

}  // namespace
