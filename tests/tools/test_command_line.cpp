// The quillon program's option parser over a table of good and bad values, and the program itself:
// --version agrees with the header and the library, --help on every command, exit status 2 naming
// the bad option or value, a question to a person at a terminal.
#include "command_line.h"
#include "core/parser.h"
#include "core/weights.h"
#include "image/image.h"
#include "quillon.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct value_case {
    value_kind kind;
    const char *text;
    bool accepted;
    double value;
};

const value_case value_cases[] = {
    {value_kind::fraction, "0", true, 0},
    {value_kind::fraction, "1", true, 1},
    {value_kind::fraction, "0.25", true, .25},
    {value_kind::fraction, ".5", true, .5},
    {value_kind::fraction, "1e-1", true, .1},
    {value_kind::fraction, "abc", false, 0},
    {value_kind::fraction, "", false, 0},
    {value_kind::fraction, "0.5x", false, 0},
    {value_kind::fraction, " 0.5", false, 0},
    {value_kind::fraction, "1.01", false, 0},
    {value_kind::fraction, "-0.1", false, 0},
    {value_kind::fraction, "nan", false, 0},
    {value_kind::fraction, "inf", false, 0},
    {value_kind::port, "1", true, 1},
    {value_kind::port, "8070", true, 8070},
    {value_kind::port, "65535", true, 65535},
    {value_kind::port, "0", false, 0},
    {value_kind::port, "65536", false, 0},
    {value_kind::port, "70000", false, 0},
    {value_kind::port, "80.5", false, 0},
    {value_kind::port, "-80", false, 0},
    {value_kind::port, "99999999999999999999999", false, 0},
    {value_kind::count, "0", true, 0},
    {value_kind::count, "12", true, 12},
    {value_kind::count, "-1", false, 0},
    {value_kind::count, "3.0", false, 0},
    {value_kind::count, "4294967296", false, 0},
    {value_kind::seconds, "0", true, 0},
    {value_kind::seconds, "2.5", true, 2.5},
    {value_kind::seconds, "-1", false, 0},
    {value_kind::seconds, "1e400", false, 0},
    {value_kind::points, "0", true, 0},
    {value_kind::points, "11", true, 11},
    {value_kind::points, "101", true, 101},
    {value_kind::points, "10", false, 0},
    {value_kind::text, "", true, 0},
};

// Accepted texts are comma-separated device numbers from 0 to 15, kept in the order given ("3,0"
// stays {3, 0}). Refused texts include the empty string, 16, repeats, empty items, signs,
// decimals, spaces, other separators and leading zeros ("007").
TEST(CommandLine, DeviceListsAreDistinctDeviceNumbers)
{
    const struct {
        const char *text;
        std::vector<int> devices;  // empty: refused
    } cases[] = {
        {"0", {0}},       {"0,1,3", {0, 1, 3}}, {"15", {15}}, {"3,0", {3, 0}}, {"", {}},      {"16", {}},
        {"0,0", {}},      {"0,", {}},           {",1", {}},   {"0,,1", {}},   {"-1", {}},    {"1.0", {}},
        {" 1", {}},       {"a", {}},            {"007", {}},  {"0;1", {}},
    };
    for (const auto &c : cases) {
        // Starting from {42} shows two things: an accepted text replaces the vector rather than
        // appending to it, and a refused text leaves the vector empty.
        std::vector<int> devices = {42};
        EXPECT_EQ(parse_device_list(c.text, devices), !c.devices.empty()) << "'" << c.text << "'";
        EXPECT_EQ(devices, c.devices) << "'" << c.text << "'";
        double unused = 0;
        // The devices kind of parse_value must agree with parse_device_list on acceptance. The
        // number it writes is not compared.
        EXPECT_EQ(parse_value(value_kind::devices, c.text, unused), !c.devices.empty()) << "'" << c.text << "'";
    }
}

TEST(CommandLine, ValuesAreReadWholeAndInRange)
{
    for (const value_case &c : value_cases) {
        // The -42 start catches a parser that reports success without storing a value, since no
        // accepted row expects -42.
        double value = -42;
        EXPECT_EQ(parse_value(c.kind, c.text, value), c.accepted) << "'" << c.text << "'";
        if (c.accepted && c.kind != value_kind::text) EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
}

// This spec is the same as the one used by the parser tests. Its behaviour, per the refusal cases,
// is that zero or three positional words fail with "expected <a> [b]".
const command_spec sample = {"sample",
                             "<a> [b]",
                             1,
                             1,
                             "a command of the test",
                             {{"-thresh", value_kind::fraction, "t", "threshold"},
                              {"-port", value_kind::port, "p", "port"},
                              {"-out", value_kind::text, "file", "output"},
                              {"-quiet", value_kind::flag, nullptr, "quiet"}}};

// Words are copied so data() gives writable pointers for argv, which has no program name and no
// trailing null. Errors are captured through fmemopen into a zeroed buffer that keeps its last
// byte as a terminator.
int parse(std::vector<std::string> words, parsed_command &out, std::string &message)
{
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    char buffer[1024] = {};
    FILE *err = fmemopen(buffer, sizeof buffer - 1, "w");
    const int status = parse_command(sample, (int)argv.size(), argv.data(), out, err);
    // Closing flushes the stream into buffer, so the message is complete only after this call.
    fclose(err);
    message = buffer;
    return status;
}

TEST(CommandLine, ParsesPositionalArgumentsOptionsAndFlags)
{
    parsed_command out;
    std::string message;
    // Positional words "a" and "b" are collected around the options, and "-" is read as the value
    // of -out.
    ASSERT_EQ(parse({"a", "-thresh", "0.3", "-quiet", "b", "-out", "-", "-port", "8080"}, out, message), 0) << message;
    EXPECT_EQ(out.positional, (std::vector<std::string>{"a", "b"}));
    EXPECT_DOUBLE_EQ(out.number("-thresh", 0), .3);
    EXPECT_DOUBLE_EQ(out.number("-port", 0), 8080);
    EXPECT_STREQ(out.text("-out"), "-");
    EXPECT_TRUE(out.has("-quiet"));
    EXPECT_FALSE(out.help);
    EXPECT_DOUBLE_EQ(out.number("-missing", 7), 7);
    EXPECT_EQ(out.text("-missing"), nullptr);

    // Help wins over anything else on the line, even an unknown option.
    ASSERT_EQ(parse({"-bogus", "--help"}, out, message), 0);
    EXPECT_TRUE(out.help);
}

TEST(CommandLine, RefusesWithStatusTwoNamingTheCulprit)
{
    // Each case pairs words with the exact fragment the refusal must contain, fixing the wording
    // of range and missing-value messages.
    const struct {
        std::vector<std::string> words;
        const char *named;
    } cases[] = {
        {{"a", "-thresh", "abc"}, "'-thresh' needs a number in [0, 1], not 'abc'"},
        {{"a", "-thresh", "2"}, "'-thresh' needs a number in [0, 1], not '2'"},
        {{"a", "-port", "70000"}, "'-port' needs a whole number in 1..65535, not '70000'"},
        {{"a", "-port"}, "'-port' needs a value"},
        {{"a", "-bogus"}, "unknown option '-bogus'"},
        {{}, "expected <a> [b]"},
        {{"a", "b", "c"}, "expected <a> [b]"},
    };
    for (const auto &c : cases) {
        parsed_command out;
        std::string message;
        EXPECT_EQ(parse(c.words, out, message), 2) << c.named;
        EXPECT_NE(message.find(c.named), std::string::npos) << message;
    }
}

// Runs the program with arguments; returns its exit status and what it printed on stdout.
int run_program(const std::string &arguments, std::string &out)
{
    // "2>&1" merges the error stream into the pipe, so refusal messages printed there are in out
    // too.
    const std::string command = QUILLON_BINARY_DIR "/quillon " + arguments + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> chunk;
    out.clear();
    for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), p)) > 0;) out.append(chunk.data(), n);
    const int status = pclose(p);
    // A program ended by a signal yields -1, which matches no expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommandLine, VersionAgreesWithHeaderAndLibrary)
{
    // For example, 1, 4 and 0 must join as "1.4.0", which must equal QUILLON_VERSION and the
    // library's own string.
    const std::string parts = std::to_string(QUILLON_VERSION_MAJOR) + "." + std::to_string(QUILLON_VERSION_MINOR) +
                              "." + std::to_string(QUILLON_VERSION_PATCH);
    EXPECT_EQ(parts, QUILLON_VERSION);
    EXPECT_STREQ(quillon_version(), QUILLON_VERSION);
    std::string out;
    ASSERT_EQ(run_program("--version", out), 0);
    EXPECT_EQ(out, std::string("quillon ") + QUILLON_VERSION + "\n");
}

TEST(CommandLine, HelpOnEveryCommandExitsZero)
{
    // Each command string ends in a space so "--help" or "-h" can be appended. Every subcommand,
    // including the dataset ones, must print usage and exit with 0.
    for (const char *command : {"", "layers ", "calibrate ", "detect ", "detector ", "detector train ",
                                "detector map ", "detector test ", "dataset ", "dataset import coco ",
                                "dataset import voc ", "dataset export coco ", "dataset check "}) {
        for (const char *help : {"--help", "-h"}) {
            std::string out;
            EXPECT_EQ(run_program(std::string(command) + help, out), 0) << command << help;
            EXPECT_EQ(out.rfind("usage: quillon", 0), 0u) << command << help << "\n" << out;
        }
    }
    std::string out;
    ASSERT_EQ(run_program("detect --help", out), 0);
    for (const char *option : {"-thresh", "-json", "-names", "-port", "-serve_seconds", "-quiet"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
}

TEST(CommandLine, ProgramRefusesBadValuesAndUnknownOptions)
{
    // Besides bad values, several cases are refusals that combine options: -patience without -map,
    // -resume together with a weights file, and dataset import coco given a second annotation file
    // without its folder. All must exit with 2.
    const struct {
        const char *arguments;
        const char *named;
    } cases[] = {
        {"detect a.cfg a.weights a.jpg -thresh abc", "-thresh"},
        {"detect a.cfg a.weights a.jpg -port 70000", "-port"},
        {"detect a.cfg a.weights a.jpg -serve_seconds -3", "-serve_seconds"},
        {"detect a.cfg a.weights a.jpg -bogus 1", "-bogus"},
        {"detect a.cfg a.weights", "expected"},
        {"detector map a.data a.cfg a.weights -points 7", "-points"},
        {"detector test a.data a.cfg a.weights -thresh 0.5.", "-thresh"},
        {"detector train a.data a.cfg -gpus 0,0", "-gpus"},
        {"detector train a.data a.cfg -gpus 16", "-gpus"},
        {"detector map a.data a.cfg a.weights -i -1", "-i"},
        {"detector fly", "unknown command"},
        {"detector train a.data a.cfg -patience 3", "-patience needs -map"},
        {"detector train a.data a.cfg -map -patience -1", "-patience"},
        {"detector train a.data a.cfg a.weights -resume", "give no weights file"},
        {"dataset import coco a.json pictures out -valid_fraction 1.5", "-valid_fraction"},
        {"dataset import coco a.json pictures out b.json", "need their image folder"},
        {"dataset import coco a.json pictures", "expected"},
        {"dataset import voc voc out -seed x", "-seed"},
        {"dataset export coco a.data", "expected"},
        {"dataset import yaml a b", "unknown command"},
        {"layers", "expected"},
        {"frobnicate", "unknown command"},
    };
    // Each case must exit with status 2 and name the option or the message in the combined output.
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(run_program(c.arguments, out), 2) << c.arguments << "\n" << out;
        EXPECT_NE(out.find(c.named), std::string::npos) << c.arguments << "\n" << out;
    }
}

// A two-image training set and a small detector in a directory of this process.
struct training_set {
    // A per-process directory under P_tmpdir, named with the pid so that test processes running at
    // the same time do not share files.
    std::string dir;
    training_set()
    {
        dir = std::string(P_tmpdir) + "/quillon_cli_train_" + std::to_string(getpid());
        const std::string make = "mkdir -p " + dir + "/backup";
        // If the directory cannot be made, nothing is written. The tests then fail on the
        // program's output rather than here.
        if (system(make.c_str()) != 0) return;
        std::string list;
        for (int i = 0; i < 2; ++i) {
            image im = make_image(32, 32, 3);
            // The pattern is deterministic, with values in [0, 88/89], and i shifts it so the two
            // pictures differ. For example, k = 0 and i = 1 gives 11/89.
            for (int k = 0; k < 32 * 32 * 3; ++k) im.data[k] = (float)((k * 5 + i * 11) % 89) / 89;
            const std::string stem = dir + "/img" + std::to_string(i);
            // train.txt below lists stem + ".jpg", so the tests rely on this call writing that
            // file.
            save_image_options(im, stem.c_str());
            free_image(im);
            // Each picture gets a label file with the same stem holding one line for class 0. The
            // names file has one name to match.
            write(stem + ".txt", "0 0.5 0.5 0.4 0.4\n");
            list += stem + ".jpg\n";
        }
        write(dir + "/train.txt", list);
        write(dir + "/names.txt", "a\n");
        write(dir + "/set.data", "train=" + dir + "/train.txt\nnames=" + dir + "/names.txt\nbackup=" + dir + "/backup\n");
        // max_batches=2 keeps training to two iterations, which the training test looks for as "\n
        // 2: " in the output. Paths in set.data are absolute, so the program can run from any
        // directory.
        write(dir + "/set.cfg", "[net]\nbatch=2\nsubdivisions=1\nwidth=32\nheight=32\nchannels=3\n"
                                "learning_rate=0.001\nmomentum=0.9\ndecay=0.0005\nmax_batches=2\n\n"
                                "[convolutional]\nfilters=12\nsize=3\nstride=2\npad=1\nactivation=linear\n\n"
                                "[vumo]\nmask=0,1\nanchors=8,8,16,16\nclasses=1\nnum=2\njitter=0\nrandom=0\n");
    }
    ~training_set()
    {
        // Everything is removed, backup folder included. A failure is only reported, never thrown,
        // because this runs in a destructor.
        const std::string remove = "rm -rf " + dir;
        if (system(remove.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    // write does nothing if the file cannot be opened. A missing file then shows up as a program
    // error in the test.
    static void write(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        if (!f) return;
        fputs(text.c_str(), f);
        fclose(f);
    }
};

// The bundled shapes detector calibrated on the set's pictures, then each command that detects run in
// each precision, and the refusals: exit status and message.
TEST(CommandLine, CalibratesAndDetectsInReducedPrecision)
{
    training_set set;
    // The shapes cfg and weights paths end in a space so further arguments can follow them
    // directly.
    const std::string shapes = QUILLON_SOURCE_DIR "/examples/shapes/shapes.cfg " QUILLON_SOURCE_DIR
                               "/examples/shapes/shapes.weights ";
    const std::string calibration = set.dir + "/shapes.calibration";
    training_set::write(set.dir + "/shapes.names", "circle\nsquare\ntriangle\n");
    training_set::write(set.dir + "/shapes.data",
                        "train=" + set.dir + "/train.txt\nnames=" + set.dir + "/shapes.names\n");
    std::string out;
    // With a device present, only the refusal of calibration is checked, and the rest of the test
    // is skipped.
    if (get_device_count() > 0) {
        // With a device the program builds its networks there, and reduced precision runs on the CPU only.
        EXPECT_EQ(run_program("calibrate " + shapes + set.dir + "/train.txt " + calibration, out), 1) << out;
        EXPECT_NE(out.find("calibration runs on the CPU"), std::string::npos) << out;
        GTEST_SKIP() << "this machine has a device";
    }
    // Calibration reads the two pictures listed in train.txt, so it must report "2 pictures
    // measured".
    ASSERT_EQ(run_program("calibrate " + shapes + set.dir + "/train.txt " + calibration, out), 0) << out;
    EXPECT_NE(out.find("2 pictures measured"), std::string::npos) << out;
    const std::string picture = set.dir + "/img0.jpg";
    // Status 1 marks refusals found while running, such as a missing or wrong calibration file or
    // an unknown precision. This differs from the status 2 the parser gives.
    const struct {
        std::string arguments;
        int status;
        const char *printed;
    } cases[] = {
        {"detect " + shapes + picture + " -quiet -precision int8 -calibration " + calibration, 0, "boxes="},
        {"detect " + shapes + picture + " -quiet -precision bf16", 0, "boxes="},
        {"detect " + shapes + picture + " -quiet -precision fp32 -json -", 0, "\"objects\""},
        {"detector map " + set.dir + "/shapes.data " + shapes + "-precision int8 -calibration " + calibration, 0,
         "mean average precision"},
        {"detector test " + set.dir + "/shapes.data " + shapes + picture + " -dont_show -precision bf16", 0,
         "Predicted in"},
        {"detect " + shapes + picture + " -precision int8", 1, "-precision int8 needs -calibration"},
        {"detect " + shapes + picture + " -precision int4", 1, "-precision is fp32, bf16 or int8, not 'int4'"},
        {"detect " + shapes + picture + " -precision int8 -calibration " + set.dir + "/set.cfg", 1,
         "is not a calibration file"},
        {"detector map " + set.dir + "/shapes.data " + shapes + "-precision int8 -calibration " + set.dir +
             "/set.cfg",
         1, "is not a calibration file"},
        {"calibrate " + shapes + set.dir + "/names.txt " + calibration, 1, "no picture of the list could be read"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run_program(c.arguments + " 2>&1", out), c.status) << c.arguments << "\n" << out;
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.arguments << "\n" << out;
    }
}

TEST(CommandLine, TrainingOnDevicesTrainsOnTheCpuWithoutOne)
{
    // Without a device, -gpus must still train on the CPU, so the test runs only on a machine with
    // none.
    if (get_device_count() > 0) GTEST_SKIP() << "this machine has a device";
    training_set set;
    std::string out;
    ASSERT_EQ(run_program("detector train " + set.dir + "/set.data " + set.dir + "/set.cfg -gpus 0 -dont_show", out), 0)
        << out;
    // max_batches=2 in set.cfg means the second iteration's line must appear.
    EXPECT_NE(out.find("\n 2: "), std::string::npos) << out;
    // The final weights are expected in the backup folder set.data names, under the cfg's stem
    // "set".
    FILE *final_weights = fopen((set.dir + "/backup/set_final.weights").c_str(), "rb");
    EXPECT_NE(final_weights, nullptr);
    if (final_weights) fclose(final_weights);
#ifdef QUILLON_GPU
    // The build has device support: it says once that it runs on the CPU.
    const size_t notice = out.find("No usable CUDA device");
    EXPECT_NE(notice, std::string::npos) << out;
    // Searching again past the first find proves the notice is printed only once.
    EXPECT_EQ(out.find("No usable CUDA device", notice + 1), std::string::npos) << out;
#endif
    // A device the machine does not have is not an error without devices: the CPU trains.
    EXPECT_EQ(run_program("detector train " + set.dir + "/set.data " + set.dir + "/set.cfg -gpus 0,1 -dont_show", out),
              0)
        << out;
}


// The program on a pseudo-terminal, as a person at a keyboard runs it; every wait is bounded so that
// a program that hangs fails the test instead of blocking it.
struct terminal_program {
    // status stays -1 until running() reaps the child. The destructor uses that to decide whether
    // to kill it.
    pid_t pid = -1;
    int master = -1;
    std::string out;
    int status = -1;

    terminal_program(const std::string &dir, std::vector<std::string> arguments)
    {
        // forkpty makes the child's input and output a pseudo-terminal. The parent reads and types
        // through master, so the program sees a person's terminal.
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            std::vector<char *> argv;
            std::string program = QUILLON_BINARY_DIR "/quillon";
            argv.push_back(program.data());
            for (std::string &a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            // chdir comes first so the relative file names in the arguments resolve in the set's
            // directory.
            if (chdir(dir.c_str()) == 0) execv(argv[0], argv.data());
            // Reached only if chdir or execv fails. _exit ends the child without running the
            // parent's destructors or the test framework's exit handlers.
            _exit(127);
        }
    }
    ~terminal_program()
    {
        // A child not yet reaped is killed and waited for, so none outlives the test or stays a
        // zombie.
        if (pid > 0 && status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }
    // Reads what the program prints until `text` appears, the terminal closes or the time is up.
    bool read_until(const std::string &text, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.find(text) == std::string::npos) {
            using std::chrono::duration_cast;
            // The time left is recomputed on each pass, so the whole wait never exceeds limit.
            const auto left = duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{master, POLLIN, 0};
            // A timeout or interrupted poll loops back, and the next pass returns false once no
            // time is left.
            if (poll(&p, 1, (int)left) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(master, chunk, sizeof chunk);
            // After the child closes the terminal, reading the master fails or returns 0. The loop
            // then stops, and the answer is whether text has already arrived.
            if (n <= 0) return out.find(text) != std::string::npos;  // EIO: the program has ended
            out.append(chunk, (size_t)n);
        }
        return true;
    }
    bool running()
    {
        int s = 0;
        // With WNOHANG, 0 means the child is still running. Otherwise its status is kept, which
        // stops the destructor from killing it.
        if (waitpid(pid, &s, WNOHANG) == 0) return true;
        status = s;
        return false;
    }
    // Writes keys as if typed. The whole string must go through in one write.
    void type(const char *keys) { EXPECT_EQ(write(master, keys, strlen(keys)), (ssize_t)strlen(keys)); }
    // The exit status once the program ends within the limit; -1 when it does not or is killed.
    int wait_exit(std::chrono::milliseconds limit)
    {
        // This text never appears, so the call drains output until the terminal closes or limit
        // passes. Draining keeps the child from blocking on a full terminal. The exit wait then
        // gets its own limit, so the total can reach twice limit.
        read_until("\x04never printed", limit);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < end) usleep(10000);
        // -1 means the child was never reaped within the limit.
        if (status == -1) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(CommandLine, AskedAtATerminalWaitsForAKeyThenGoesOn)
{
    // A cfg of two classes with a names file of one: the program asks the person to look first.
    training_set set;
    // The cfg has classes=2, while set.data's names file has one name. That mismatch makes the
    // program print a notice and wait for a key.
    training_set::write(set.dir + "/two.cfg", "[net]\nbatch=1\nwidth=32\nheight=32\nchannels=3\n"
                                              "[convolutional]\nfilters=14\nsize=1\nactivation=linear\n"
                                              "[vumo]\nmask=0,1\nanchors=8,8,16,16\nclasses=2\nnum=2\n");
    {
        // A network built from the cfg and saved gives a weights file that matches it, so nothing
        // but the class mismatch stops the run.
        network net = parse_network_cfg((set.dir + "/two.cfg").c_str());
        save_weights(net, (set.dir + "/two.weights").c_str());
        free_network(net);
    }
    // Relative names resolve because the child runs in set.dir, where set.data, the cfg, the
    // weights and img0.jpg lie.
    terminal_program program(set.dir, {"detector", "test", "set.data", "two.cfg", "two.weights", "img0.jpg",
                                       "-dont_show"});
    ASSERT_GT(program.pid, 0);
    using std::chrono::milliseconds;
    ASSERT_TRUE(program.read_until("isn't equal to classes=2", milliseconds(60000))) << program.out;
    // It waits for the key instead of going on, or failing.
    usleep(300000);
    program.read_until("Predicted in", milliseconds(1));
    EXPECT_TRUE(program.running()) << program.out;
    EXPECT_EQ(program.out.find("Predicted in"), std::string::npos) << program.out;
    // A newline is the Enter key. After it, the program must predict on img0.jpg and exit with 0.
    program.type("\n");
    ASSERT_TRUE(program.read_until("img0.jpg: Predicted in", milliseconds(30000))) << program.out;
    EXPECT_EQ(program.wait_exit(milliseconds(30000)), 0) << program.out;
}

}  // namespace
