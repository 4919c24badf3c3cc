// The cfg reader and the network builder: sections, the [net] keys with their defaults and derived
// values, the dispatch through the layer-kind table, the builder's wiring and its messages.
#include "core/layer.h"
#include "core/network.h"
#include "core/parser.h"
#include "base/utils.h"
#include "device_test_support.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Writes the given text to a fresh file under /tmp and deletes it when the object goes out of
// scope, so the parser call that reads the path must happen while the object is alive.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text)
    {
        // mkstemp rewrites the six X characters in place, so the template has to be a writable
        // array rather than a string literal.
        char name[] = "/tmp/quillon_cfg_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        // A short write is recorded as a test failure, but construction goes on, and the parser
        // then reads whatever part of the text reached the file.
        if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) ADD_FAILURE() << "short write";
        close(fd);
    }
    ~TempFile() { remove(path.c_str()); }
};

// Plain copy of one parsed section that can be compared with == after the reader's list has been
// freed.
struct Section {
    std::string type;
    std::vector<std::pair<std::string, std::string>> options;
    // The options are compared as an ordered vector, so option order and duplicate keys both count
    // in every comparison.
    bool operator==(const Section &o) const { return type == o.type && options == o.options; }
};

// Copies every section and option out of the reader's list into std::string values, then frees
// each section and the list itself. The argument must not be used after this call, and each
// read_cfg result is passed here exactly once.
std::vector<Section> sections_of(list *sections)
{
    std::vector<Section> out;
    for (node *n = sections->front; n; n = n->next) {
        section *s = (section *)n->val;
        Section copy{s->type, {}};
        for (node *m = s->options->front; m; m = m->next) {
            kvp *p = (kvp *)m->val;
            // An option with no '=' has a null value, stored here as the text "<null>" so it can
            // still be compared. For example, the bare line "random" becomes {"random", "<null>"}.
            copy.options.emplace_back(p->key, p->val ? p->val : "<null>");
        }
        out.push_back(copy);
        // The key and value were already copied into std::string, so freeing the section here
        // leaves no dangling text in the copy.
        free_section(s);
    }
    free_list(sections);
    return out;
}

void release(network &net) { free_network(net); }

// Builds a network from cfg text for the CPU (the builder's own steps and messages; a device adds its
// own), capturing what the builder prints.
struct Built {
    network net;
    std::string out, err;
    // A batch of 0 keeps the cfg's own batch and builds for training (train = 1). A positive batch
    // replaces the mini-batch and builds with train = 0. A time_steps of 0 keeps the cfg's own
    // value.
    Built(const std::string &cfg, int batch = 0, int time_steps = 0)
    {
        // The file only has to outlive the parse, which finishes inside this constructor.
        TempFile f(cfg);
        // Both streams are captured before the call and both are read back after it, so nothing
        // the builder prints leaks into the test log, and no capture is left open.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        net = parse_network_cfg_on_cpu(f.path.c_str(), batch, time_steps);
        err = testing::internal::GetCapturedStderr();
        out = testing::internal::GetCapturedStdout();
    }
    // The network is freed here, so copying a Built would free the same network twice; each Built
    // is used only where it is declared.
    ~Built() { release(net); }
};

// Shared [net] section. In training the mini-batch is 64 / 16 = 4, and the input size is 416 * 416
// * 3 = 519168.
const char *const kNet = "[net]\nbatch=64\nsubdivisions=16\nwidth=416\nheight=416\nchannels=3\n";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace

// The reader strips every space and the '\r', even inside values, so "64 # per iteration" keeps
// its '#' text as "64#periteration". It keeps the bracket case as written ("[Net]"), splits only
// at the first '=' ("a=b=c" gives a / b=c), and keeps duplicate keys in order. Line numbering
// counts comment and blank lines, so "learning_rate=" is reported as the cfg's seventh line, and
// that option is dropped from the list.
TEST(ReadCfg, SectionsOptionsAndWhitespace)
{
    TempFile f("# header comment\n[ net ]\r\nbatch = 64 # per iteration\nsteps = 400, 450\n\n; other\n"
               "learning_rate=\n[Net]\nrandom\n[conv]\na=b=c\nbatch=64\nbatch=32\n");
    testing::internal::CaptureStderr();
    list *sections = read_cfg(f.path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Config file error line 7, could parse: learning_rate\n");
    EXPECT_EQ(sections_of(sections),
              (std::vector<Section>{{"[net]", {{"batch", "64#periteration"}, {"steps", "400,450"}}},
                                    {"[Net]", {{"random", "<null>"}}},
                                    {"[conv]", {{"a", "b=c"}, {"batch", "64"}, {"batch", "32"}}}}));
}

TEST(ReadCfg, CommentsOnlyAndLongLines)
{
    // A file of only comments and blank lines reads as an empty list without any error; the
    // builder refuses such a file later, with "no sections".
    TempFile comments("# a\n;b\n\n   \n");
    EXPECT_TRUE(sections_of(read_cfg(comments.path.c_str())).empty());

    std::string long_value(50000, '7');
    // The section name is 10000 characters plus its two brackets (10002 in all), and the value is
    // 50000 characters; both come back whole.
    TempFile f("[" + std::string(10000, 's') + "]\nkey=" + long_value + "\n");
    auto s = sections_of(read_cfg(f.path.c_str()));
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].type.size(), 10002u);
    EXPECT_EQ(s[0].options[0].second, long_value);
}

TEST(ReadCfgDeath, MalformedFiles)
{
    // The pattern is anchored at both ends, so the open failure must print exactly this one line
    // and then exit with status 1.
    EXPECT_EXIT(read_cfg("/nonexistent/x.cfg"), testing::ExitedWithCode(1), "^Couldn't open file: /nonexistent/x.cfg\n$");
    TempFile orphan("# c\nbatch=1\n[net]\n");
    EXPECT_EXIT(read_cfg(orphan.path.c_str()), testing::ExitedWithCode(1),
                "Config file error line 2, option before any section: batch=1\n");
}

TEST(Builder, BatchArithmeticAndMessages)
{
    {
        // Training build: net.batch holds the mini-batch 64 / 16 = 4, while the message prints the
        // cfg's 64 as batch.
        Built b(kNet);
        EXPECT_EQ(b.net.batch, 4);
        EXPECT_EQ(b.net.subdivisions, 16);
        EXPECT_EQ(b.net.n, 0);
        EXPECT_EQ(b.out, "net.optimized_memory = 0 \nmini_batch = 4, batch = 64, time_steps = 1, train = 1 \n");
    }
    {
        // With a batch argument of 1, the printed batch is the mini-batch times the subdivisions,
        // 1 * 16 = 16, and train is 0.
        Built b(kNet, 1);
        EXPECT_EQ(b.net.batch, 1);
        EXPECT_TRUE(contains(b.out, "mini_batch = 1, batch = 16, time_steps = 1, train = 0 \n"));
    }
    {
        // Integer division: 6 / 4 gives a mini-batch of 1.
        Built b("[net]\nbatch=6\nsubdivisions=4\ninputs=10\n");
        EXPECT_EQ(b.net.batch, 1);
    }
    {
        // Recurrent: the mini-batch is multiplied by the time steps, and a time_steps argument wins.
        Built b("[net]\nbatch=8\nsubdivisions=2\ntime_steps=3\ninputs=5\n");
        // 8 / 2 = 4 per subdivision, times 3 time steps, gives 12.
        EXPECT_EQ(b.net.batch, 12);
        EXPECT_EQ(b.net.time_steps, 3);
        Built c("[net]\nbatch=8\nsubdivisions=2\ntime_steps=3\ninputs=5\n", 2, 5);
        // The arguments (batch 2, time steps 5) take the place of the cfg's batch 8 and its 3 time
        // steps, and the result is 5.
        EXPECT_EQ(c.net.batch, 5);
        EXPECT_EQ(c.net.time_steps, 5);
        Built d("[net]\nbatch=1\nsubdivisions=4\ninputs=5\n");
        // 1 / 4 rounds down to 0, and the mini-batch is then raised to 1.
        EXPECT_EQ(d.net.batch, 1);
    }
}

TEST(Builder, NetDefaultsAreReported)
{
    // "[network]" is accepted as the first section. Setting inputs alone is enough input, and each
    // key below that is reported as defaulted goes to stderr in this fixed order, ahead of the
    // device line and the layer table.
    Built b("[network]\ninputs=100\n");
    EXPECT_EQ(b.err, "max_batches: Using default '0'\nbatch: Using default '1'\n"
                     "learning_rate: Using default '0.001000'\nmomentum: Using default '0.900000'\n"
                     "decay: Using default '0.000100'\nsubdivisions: Using default '1'\n"
                     "policy: Using default 'constant'\n GPU isn't used \n"
                     "   layer   filters  size/strd(dil)      input                output\n"
                     "Total BFLOPS 0.000 \navg_outputs = 0 \n");
    // Defaults that are not reported are still set. With no layers there is no workspace, and
    // gpu_index is -1, matching the " GPU isn't used" line.
    const network &n = b.net;
    EXPECT_EQ(n.inputs, 100);
    EXPECT_EQ(n.h, 0);
    EXPECT_FLOAT_EQ(n.learning_rate, 0.001f);
    EXPECT_FLOAT_EQ(n.learning_rate_min, 0.00001f);
    EXPECT_EQ(n.sgdr_cycle, 0);
    EXPECT_EQ(n.sgdr_mult, 2);
    EXPECT_FLOAT_EQ(n.momentum, 0.9f);
    EXPECT_FLOAT_EQ(n.decay, 0.0001f);
    EXPECT_EQ(n.augment_speed, 2);
    EXPECT_EQ(n.sequential_subdivisions, 1);
    EXPECT_EQ(n.init_sequential_subdivisions, 1);
    EXPECT_FLOAT_EQ(n.loss_scale, 1);
    EXPECT_EQ(n.workspace_size_limit, (size_t)1024 * 1024 * 1024);
    EXPECT_EQ(n.adam, 0);
    EXPECT_EQ(n.max_crop, 0);
    EXPECT_EQ(n.flip, 1);
    EXPECT_EQ(n.resize_step, 32);
    EXPECT_FLOAT_EQ(n.max_chart_loss, 20);
    EXPECT_FLOAT_EQ(n.aspect, 1);
    EXPECT_FLOAT_EQ(n.saturation, 1);
    EXPECT_FLOAT_EQ(n.exposure, 1);
    EXPECT_FLOAT_EQ(n.hue, 0);
    EXPECT_FLOAT_EQ(n.power, 4);
    EXPECT_EQ(n.policy, CONSTANT);
    EXPECT_EQ(n.num_steps, 0);
    EXPECT_EQ(n.steps, nullptr);
    EXPECT_EQ(n.gpu_index, -1);
    EXPECT_EQ(n.workspace, nullptr);
}

TEST(Builder, NetKeysAreStored)
{
    // Every key here is read, so stderr shows neither defaults nor unused fields.
    Built b("[net]\nmax_batches=5000\nbatch=64\nsubdivisions=8\nlearning_rate=0.01\nlearning_rate_min=0.002\n"
            "sgdr_cycle=77\nsgdr_mult=3\nmomentum=0.8\ndecay=0.005\ntrack=1\naugment_speed=4\n"
            "sequential_subdivisions=20\ntry_fix_nan=1\nweights_reject_freq=50\nequidistant_point=300\n"
            "badlabels_rejection_percentage=0.5\nnum_sigmas_reject_badlabels=3\nema_alpha=0.999\n"
            "use_cuda_graph=1\nloss_scale=128\ndynamic_minibatch=1\noptimized_memory=1\n"
            "workspace_size_limit_MB=2.5\nadam=1\nB1=0.8\nB2=0.99\neps=0.01\nheight=320\nwidth=288\n"
            "channels=1\nflip=0\nblur=2\ngaussian_noise=1\nmixup=1\nletter_box=1\nmosaic_bound=1\n"
            "contrastive=1\ncontrastive_jit_flip=1\ncontrastive_color=1\nunsupervised=1\n"
            "label_smooth_eps=0.1\nresize_step=64.9\nattention=1\nadversarial_lr=0.05\nmax_chart_loss=5\n"
            "angle=7\naspect=1.2\nsaturation=1.5\nexposure=1.4\nhue=0.1\npower=2\npolicy=sgdr\nburn_in=100\n"
            "steps=400,450#comment,1\nscales=.1,.2\nseq_scales=0.5\n");
    const network &n = b.net;
    EXPECT_EQ(n.max_batches, 5000);
    // 64 / 8 subdivisions gives a mini-batch of 8.
    EXPECT_EQ(n.batch, 8);
    EXPECT_FLOAT_EQ(n.learning_rate, 0.01f);
    EXPECT_FLOAT_EQ(n.learning_rate_min, 0.002f);
    EXPECT_EQ(n.sgdr_cycle, 77);
    EXPECT_EQ(n.sgdr_mult, 3);
    EXPECT_FLOAT_EQ(n.momentum, 0.8f);
    EXPECT_FLOAT_EQ(n.decay, 0.005f);
    EXPECT_EQ(n.track, 1);
    EXPECT_EQ(n.augment_speed, 4);
    // The cfg's 20 comes out as 8, the same as the subdivisions; the initial copy holds the same
    // value.
    EXPECT_EQ(n.sequential_subdivisions, 8);
    EXPECT_EQ(n.init_sequential_subdivisions, 8);
    EXPECT_EQ(n.try_fix_nan, 1);
    EXPECT_EQ(n.weights_reject_freq, 50);
    EXPECT_EQ(n.equidistant_point, 300);
    EXPECT_FLOAT_EQ(n.badlabels_rejection_percentage, 0.5f);
    EXPECT_FLOAT_EQ(n.num_sigmas_reject_badlabels, 3);
    EXPECT_FLOAT_EQ(n.ema_alpha, 0.999f);
    EXPECT_EQ(n.use_cuda_graph, 1);
    EXPECT_FLOAT_EQ(n.loss_scale, 128);
    EXPECT_EQ(n.dynamic_minibatch, 1);
    EXPECT_EQ(n.optimized_memory, 1);
    // The limit is given in megabytes and stored in bytes: 2.5 * 1048576 = 2621440.
    EXPECT_EQ(n.workspace_size_limit, (size_t)(2.5 * 1048576));
    EXPECT_EQ(n.adam, 1);
    EXPECT_FLOAT_EQ(n.B1, 0.8f);
    EXPECT_FLOAT_EQ(n.B2, 0.99f);
    EXPECT_FLOAT_EQ(n.eps, 0.01f);
    EXPECT_EQ(n.h, 320);
    EXPECT_EQ(n.w, 288);
    EXPECT_EQ(n.c, 1);
    // Without an inputs key, inputs is derived as height * width = 320 * 288 = 92160, with
    // channels = 1.
    EXPECT_EQ(n.inputs, 320 * 288);
    // The crop bounds are derived from the width: max_crop is 2 * 288 = 576, and min_crop is 288.
    EXPECT_EQ(n.max_crop, 576);
    EXPECT_EQ(n.min_crop, 288);
    EXPECT_EQ(n.flip, 0);
    EXPECT_EQ(n.blur, 2);
    EXPECT_EQ(n.gaussian_noise, 1);
    EXPECT_EQ(n.mixup, 1);
    EXPECT_EQ(n.letter_box, 1);
    EXPECT_EQ(n.mosaic_bound, 1);
    EXPECT_EQ(n.contrastive, 1);
    EXPECT_EQ(n.contrastive_jit_flip, 1);
    EXPECT_EQ(n.contrastive_color, 1);
    EXPECT_EQ(n.unsupervised, 1);
    EXPECT_FLOAT_EQ(n.label_smooth_eps, 0.1f);
    // The fractional 64.9 is truncated to 64.
    EXPECT_EQ(n.resize_step, 64);
    EXPECT_EQ(n.attention, 1);
    EXPECT_FLOAT_EQ(n.adversarial_lr, 0.05f);
    EXPECT_FLOAT_EQ(n.max_chart_loss, 5);
    EXPECT_FLOAT_EQ(n.angle, 7);
    EXPECT_FLOAT_EQ(n.aspect, 1.2f);
    EXPECT_FLOAT_EQ(n.saturation, 1.5f);
    EXPECT_FLOAT_EQ(n.exposure, 1.4f);
    EXPECT_FLOAT_EQ(n.hue, 0.1f);
    EXPECT_FLOAT_EQ(n.power, 2);
    EXPECT_EQ(n.policy, SGDR);
    EXPECT_EQ(n.burn_in, 100);
    // The text after '#' does not count; a shorter list fills with 1.
    ASSERT_EQ(n.num_steps, 2);
    EXPECT_EQ(n.steps[0], 400);
    EXPECT_EQ(n.steps[1], 450);
    // A leading dot still parses, so ".1" reads as 0.1.
    EXPECT_FLOAT_EQ(n.scales[0], 0.1f);
    EXPECT_FLOAT_EQ(n.scales[1], 0.2f);
    EXPECT_FLOAT_EQ(n.seq_scales[0], 0.5f);
    EXPECT_FLOAT_EQ(n.seq_scales[1], 1);
    // seen and cur_iteration are allocated counters that start at zero.
    EXPECT_EQ(*n.seen, 0u);
    EXPECT_EQ(*n.cur_iteration, 0);
    // The 25 characters are the 17-character device line followed by the start of the layer table
    // header, so nothing at all is printed before it.
    EXPECT_EQ(b.err.substr(0, 25), " GPU isn't used \n   layer");  // every key read, none reported
}

TEST(Builder, UnreadNetKeysAreReportedLikeThoseOfLayers)
{
    // Each case is a set of [net] keys plus the exact line expected about them, or null when no
    // key should be reported.
    struct {
        const char *keys;
        const char *reported;  // null: nothing reported
    } cases[] = {
        {"widht=416\n", "Unused field: 'widht = 416'\n"},
        {"mosaic_bound=1\nmosiac=1\n", "Unused field: 'mosiac = 1'\n"},
        // Keys of another policy, or of adam when it is off, are not read either.
        {"policy=constant\nsteps=10,20\n", "Unused field: 'steps = 10,20'\n"},
        {"B1=0.8\n", "Unused field: 'B1 = 0.8'\n"},
        {"show_receptive_field=1\nlearning_rate_min=0.1\n", nullptr},
    };
    for (auto &c : cases) {
        Built b(std::string("[net]\ninputs=1\n") + c.keys);
        // Only the first report is located here; the checks after it make sure there is no second
        // report and that this one comes first.
        const size_t at = b.err.find("Unused field");
        if (!c.reported) {
            EXPECT_EQ(at, std::string::npos) << b.err;
            continue;
        }
        EXPECT_TRUE(contains(b.err, c.reported)) << b.err;
        // Reported once, with the [net] section, before the layer table.
        EXPECT_EQ(b.err.find("Unused field", at + 1), std::string::npos) << b.err;
        // The report about unread [net] keys comes before the layer table header, that is, with
        // the [net] section itself.
        EXPECT_LT(at, b.err.find("   layer   filters")) << b.err;
    }
}

TEST(Builder, MixupFromMosaicAndCutmix)
{
    // Mosaic, mixup and cutmix are folded into one mixup value. Each flag combination tested maps
    // to a fixed code, from 0 for none up to 4 for all three.
    struct {
        const char *keys;
        int mixup;
    } cases[] = {{"mixup=1\nmosaic=1\ncutmix=1\n", 4}, {"mixup=1\nmosaic=1\n", 3}, {"cutmix=1\n", 2}, {"mixup=1\n", 1}, {"", 0}};
    for (auto &c : cases) {
        Built b(std::string("[net]\ninputs=1\n") + c.keys);
        EXPECT_EQ(b.net.mixup, c.mixup) << c.keys;
    }
}

TEST(Builder, PolicyNamesAndTheirKeys)
{
    // The name is checked before the device report, the policy's own keys are read after it.
    struct {
        // before is the text printed ahead of the device line, and after is the text between it
        // and the layer table header.
        const char *policy;
        learning_rate_policy value;
        const char *before, *after;
    } cases[] = {
        {"constant", CONSTANT, "", ""},
        {"step", STEP, "", "step: Using default '1'\nscale: Using default '1.000000'\n"},
        {"exp", EXP, "", "gamma: Using default '1.000000'\n"},
        {"poly", POLY, "", ""},
        {"sigmoid", SIG, "", "gamma: Using default '1.000000'\nstep: Using default '1'\n"},
        {"random", RANDOM, "", ""},
        {"sgdr", SGDR, "", ""},
        {"Steps", CONSTANT, "Couldn't find policy Steps, going with constant\n", ""},
    };
    const std::string gpu = " GPU isn't used \n";
    for (auto &c : cases) {
        // Every reported [net] key is given, so only policy-specific messages remain around the
        // device line.
        Built b(std::string("[net]\ninputs=1\nmax_batches=1\nbatch=1\nlearning_rate=1\nmomentum=1\ndecay=1\n"
                            "subdivisions=1\npolicy=") +
                c.policy + "\n");
        EXPECT_EQ(b.net.policy, c.value) << c.policy;
        // at is where the device line starts and after is where it ends; the two substrings cut
        // stderr at those points.
        size_t at = b.err.find(gpu), after = at + gpu.size();
        EXPECT_EQ(b.err.substr(0, at), c.before) << c.policy;
        EXPECT_EQ(b.err.substr(after, b.err.find("   layer") - after), c.after) << c.policy;
    }
    // An empty value is refused by the reader (the cfg's third line here), so the builder sees no
    // policy key and reports the default.
    Built empty("[net]\ninputs=1\npolicy=\n");
    EXPECT_TRUE(contains(empty.err, "Config file error line 3, could parse: policy\n"));
    EXPECT_TRUE(contains(empty.err, "policy: Using default 'constant'\n"));
    // With three steps and scales, seq_scales is filled up to the same length with 1.
    Built steps("[net]\ninputs=1\npolicy=steps\nsteps=10,20,30\nscales=2,3,4\n");
    ASSERT_EQ(steps.net.num_steps, 3);
    EXPECT_EQ(steps.net.steps[2], 30);
    EXPECT_FLOAT_EQ(steps.net.scales[2], 4);
    EXPECT_FLOAT_EQ(steps.net.seq_scales[2], 1);
    // With adam on, its three keys are read, and each one not given is reported with its default.
    Built adam("[net]\ninputs=1\nadam=1\n");
    EXPECT_TRUE(contains(adam.err, "B1: Using default '0.900000'\nB2: Using default '0.999000'\n"
                                   "eps: Using default '0.000001'\n"));
}

TEST(BuilderDeath, FatalConfigurations)
{
    // Each cfg must make the builder exit with status 1. The pattern expects a location line
    // naming the parser source and function, then the message followed by ": ".
    struct {
        const char *cfg;
        const char *message;
    } cases[] = {
        {"", "Config file has no sections"},
        {"# only a comment\n", "Config file has no sections"},
        {"[convolutional]\nfilters=1\n", "First section must be \\[net\\] or \\[network\\]"},
        {"[Net]\ninputs=1\n", "First section must be \\[net\\] or \\[network\\]"},
        {"[net]\nbatch=4\n", "No input parameters supplied"},
        {"[net]\nwidth=4\nheight=4\n", "No input parameters supplied"},
        {"[net]\ninputs=1\npolicy=steps\nsteps=1,2\n", "STEPS policy must have steps and scales in cfg file"},
        {"[net]\ninputs=1\npolicy=steps\nscales=1,2\n", "STEPS policy must have steps and scales in cfg file"},
        {"[net]\ninputs=1\nsubdivisions=0\n", "subdivisions must be 1 or more"},
    };
    for (auto &c : cases) {
        TempFile f(c.cfg);
        // A batch argument of 0 keeps the cfg's batch, so these are training builds.
        EXPECT_EXIT(parse_network_cfg_custom(f.path.c_str(), 0, 0), testing::ExitedWithCode(1),
                    std::string("Quillon error location: src/parser.cpp, [a-z_]+, line #[0-9]+\n") + c.message + ": ")
            << c.cfg;
    }
    // The convolutional LSTM's bottleneck form has passes on neither side: refused in every build.
    TempFile bottleneck("[net]\nwidth=4\nheight=4\nchannels=2\n\n[conv_lstm]\noutput=2\nbottleneck=1\n");
    // Refused in the same way as the cases above, whatever the build.
    EXPECT_EXIT(parse_network_cfg_custom(bottleneck.path.c_str(), 0, 0), testing::ExitedWithCode(1),
                "\\[conv_lstm\\] bottleneck=1 is not supported");
    // Here the mini-batch is 4 / 4 = 1 with contrastive on; the builder ends the process with
    // status 0. The empty pattern accepts any stderr, and stdout is captured inside the child
    // process.
    TempFile contrastive("[net]\ninputs=1\nbatch=4\nsubdivisions=4\ncontrastive=1\n");
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            parse_network_cfg_custom(contrastive.path.c_str(), 0, 0);
        },
        testing::ExitedWithCode(0), "");
}

// Mutated cfg files that used to build empty or overflowing layers (and then divide by zero, run
// past arrays or loop for ever at predict time): each is refused while it is built, with the
// section's index and kind, exit status 1.
TEST(BuilderDeath, ShapesThatCannotBeBuiltAreRefusedWithTheSection)
{
    // The shared [net] section is 16 x 16 x 3, and each case's sections are appended to it.
    const std::string net = "[net]\nwidth=16\nheight=16\nchannels=3\n";
    const std::string conv = "[convolutional]\nfilters=4\nsize=3\npad=1\n";
    struct {
        std::string sections;
        const char *message;
    } cases[] = {
        // A route joining maps of different sizes, then a shortcut that divided by its empty size.
        {conv + "[maxpool]\nsize=2\nstride=2\n[route]\nlayers=-1,-2\n[shortcut]\nfrom=-3\n",
         "Layer #2 \\[route\\]: the input layers 1 \\(8 x 8\\) and 0 \\(16 x 16\\) differ in width or height"},
        {"[convolutional]\nfilters=4\nsize=2147483647\n", "Layer #0 \\[convolutional\\]: the output would be"},
        {"[convolutional]\nfilters=99999999999\nsize=3\n", "Layer #0 \\[convolutional\\]: the weights would exceed"},
        {"[convolutional]\nfilters=4\nsize=3\nstride=0\n", "Layer #0 \\[convolutional\\]: stride_x = 0 is out of range"},
        {"[convolutional]\nfilters=0\nsize=1\n", "Layer #0 \\[convolutional\\]: filters = 0 is out of range"},
        {"[convolutional]\nfilters=4\ngroups=5\nsize=1\n", "Layer #0 \\[convolutional\\]: groups = 5 is out of range"},
        // Found by fuzzing: groups that do not divide the channels read past the input.
        {"[convolutional]\nfilters=24\ngroups=2\nsize=1\n",
         "Layer #0 \\[convolutional\\]: 3 channels and 24 filters cannot be split into 2 groups"},
        {"[convolutional]\nfilters=5\ngroups=3\nsize=1\n[convolutional]\nfilters=6\ngroups=5\nsize=1\n",
         "Layer #0 \\[convolutional\\]: 3 channels and 5 filters cannot be split into 3 groups"},
        {"[convolutional]\nfilters=4\nsize=3\npad=1\ndilation=2147483647\n",
         "Layer #0 \\[convolutional\\]: the kernel span would exceed"},
        {"[convolutional]\nfilters=4\nsize=3\npadding=2147483647\n", "Layer #0 \\[convolutional\\]: the padded input"},
        {conv + "[maxpool]\nsize=99999999999\n", "Layer #1 \\[maxpool\\]: the window scan would exceed"},
        {"[maxpool]\nsize=2\nstride=-1\n", "Layer #0 \\[maxpool\\]: stride_x = -1 is out of range"},
        // Found by a campaign of mutated cfg files under UndefinedBehaviorSanitizer: the default
        // padding was computed as size - 1 before the size was checked, and a stride of int's
        // maximum overflowed the unfolding of the forward pass.
        {conv + "[maxpool]\nsize=-2147483648\n", "Layer #1 \\[maxpool\\]: size = -2147483648 is out of range"},
        {"[convolutional]\nfilters=4\nsize=3\npad=1\nstride=99999999999\n",
         "Layer #0 \\[convolutional\\]: the padded input and a stride would exceed"},
        {"[reorg3d]\nstride=65536\n", "Layer #0 \\[reorg3d\\]: the output channels would exceed"},
        {"[reorg3d]\nstride=46341\nreverse=1\n", "\\[reorg3d\\]: 3 channels cannot be split into 46341 x 46341 groups"},
        {"[reorg]\nstride=65536\nreverse=1\n", "\\[reorg\\]: 3 channels cannot be split into 65536 x 65536 groups"},
        {"[lrn]\nsize=-2147483648\n", "Layer #0 \\[lrn\\]: size = -2147483648 is out of range"},
        {"[upsample]\nstride=65536\n", "Layer #0 \\[upsample\\]: the output of the batch would exceed"},
        {"[upsample]\nstride=-2147483648\n", "Layer #0 \\[upsample\\]: stride = -2147483648 is out of range"},
        {"[connected]\noutput=0\n", "Layer #0 \\[connected\\]: output = 0 is out of range"},
        // Found by fuzzing: a local layer's weight count overflowed int.
        {"[local]\nfilters=2147483647\nsize=3\n", "Layer #0 \\[local\\]: the weights would exceed"},
        {"[local]\nfilters=6\nsize=3\nstride=2147483647\n", "Layer #0 \\[local\\]: stride = 2147483647 is out of range"},
        {"[connected]\noutput=2147483647\n", "Layer #0 \\[connected\\]: the weights would exceed"},
        // A head with no anchors in its mask had an empty output and copied from a null input.
        {"[convolutional]\nfilters=6\nsize=1\n[vumo]\nmask=0\nanchors=1,1\nclasses=99999999999\nnum=1\n",
         "Layer #1 \\[vumo\\]: the outputs would exceed"},
        {"[convolutional]\nfilters=6\nsize=1\n[route]\nlayers=-1\ngroups=7\n", "Layer #1 \\[route\\]: the output would be empty"},
        // Found by fuzzing: an unpadded recurrent convolution shrank its state and ran past it.
        {"[conv_lstm]\nsize=3\n", "Layer #0 \\[conv_lstm\\]: size, stride and padding must keep the state's 14 x 14"},
        // Found by fuzzing: a first layer working in place left the next one reading a null input.
        {"[dropout]\n[crop]\ncrop_width=4\ncrop_height=4\n",
         "Layer #1 \\[crop\\]: the layers before it work in place on the network's input and have no output"},
        {"[empty]\n[dropout]\n[connected]\noutput=2\n", "Layer #2 \\[connected\\]: the layers before it work in place"},
    };
    // A batch argument of 1 builds for inference, and every refusal names the section's index and
    // kind.
    for (auto &c : cases) {
        TempFile f(net + c.sections);
        EXPECT_EXIT(parse_network_cfg_custom(f.path.c_str(), 1, 0), testing::ExitedWithCode(1), c.message)
            << c.sections;
    }
    // The [net] sizes are checked in 64 bits before anything is allocated.
    struct {
        const char *cfg;
        const char *message;
    } nets[] = {
        {"[net]\nwidth=99999999999\nheight=16\nchannels=3\n", "Section \\[net\\]: height \\* width \\* channels would exceed"},
        {"[net]\nwidth=65536\nheight=65536\nchannels=3\n", "Section \\[net\\]: height \\* width \\* channels would exceed"},
        {"[net]\nwidth=-4\nheight=16\nchannels=3\n", "Section \\[net\\]: width = -4 is out of range"},
        {"[net]\ninputs=10\nbatch=2147483647\ntime_steps=2\n", "Section \\[net\\]: batch / subdivisions \\* time_steps"},
        // Found by fuzzing: the first layer read a 32 x 32 x 3 picture from an input of 16 values.
        {"[net]\nwidth=32\nheight=32\nchannels=3\ninputs=16\n",
         "Section \\[net\\]: inputs = 16 does not match height \\* width \\* channels = 3072"},
    };
    for (auto &c : nets) {
        TempFile f(std::string(c.cfg) + "[connected]\noutput=2\n");
        EXPECT_EXIT(parse_network_cfg_custom(f.path.c_str(), 0, 0), testing::ExitedWithCode(1), c.message) << c.cfg;
    }
}

TEST(Builder, HostHandlerTurnsARefusedCfgIntoAnException)
{
    // A local exception type, so the catch below accepts only what the handler throws.
    struct refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // With a handler installed, a refusal calls it with the message instead of exiting; throwing
    // here unwinds out of the builder.
    set_fatal_error_handler([](const char *message) { throw refused(message); });
    TempFile f("[net]\nwidth=16\nheight=16\nchannels=3\n[convolutional]\nfilters=4\nsize=3\nstride=0\n");
    std::string message;
    // The outputs are captured only to keep them out of the log; both are read back so no capture
    // stays open.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    try {
        parse_network_cfg_custom(f.path.c_str(), 1, 0);
    } catch (const refused &e) {
        message = e.what();
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Without this reset, every later refusal in this process would throw instead of exiting, and
    // the death tests rely on the exit.
    set_fatal_error_handler(nullptr);
    // The message reaches the handler without the location line that the exiting path prints, and
    // it includes the allowed range.
    EXPECT_EQ(message, "Layer #0 [convolutional]: stride_x = 0 is out of range [1, 2147483647]\n");
    // The builder is usable again afterwards.
    Built b("[net]\nwidth=16\nheight=16\nchannels=3\n[convolutional]\nfilters=4\nsize=3\n", 1);
    // 16 - 3 + 1 = 14 with no padding shows the later build ran normally.
    EXPECT_EQ(b.net.layers[0].out_w, 14);
}

// A host whose handler throws survives any number of refused cfg files: every refusal frees what was
// built for it (sections, the network, the layers stored and the one in hand, a constructor's
// record). Under AddressSanitizer the leak check at exit sees any block left; otherwise the heap in
// use must not grow with the number of refusals.
TEST(Builder, RefusedCfgsLeaveNothingAllocated)
{
    struct refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // The layers in these cases normalize batches, so each refusal has more buffers to release.
    const std::string net = "[net]\nwidth=16\nheight=16\nchannels=3\n";
    const std::string conv = "[convolutional]\nfilters=4\nsize=3\npad=1\nbatch_normalize=1\n";
    const struct {
        const char *where;
        // where names the stage at which each cfg is refused, and is used only in failure
        // messages.
        std::string cfg;
    } cases[] = {
        {"option before any section", "filters=4\n[net]\ninputs=1\n"},
        {"the [net] section", "[net]\ninputs=1\nsubdivisions=0\n" + conv},
        {"the first layer", net + "[convolutional]\nfilters=4\nsize=3\nstride=0\n" + conv},
        {"a middle layer", net + conv + conv + "[maxpool]\nsize=2\nstride=-1\n" + conv + conv},
        {"the last layer", net + conv + conv + "[vumo]\nmask=0\nanchors=1,1\nclasses=99999999999\nnum=1\n"},
        {"a built layer's shape", net + conv + "[route]\nlayers=-1\ngroups=7\n" + conv},
        {"wiring", net + "[dropout]\n[crop]\ncrop_width=4\ncrop_height=4\n" + conv},
        {"sub-layers built", net + conv + "[conv_lstm]\nsize=3\n" + conv},
        {"a parser after its constructor", net + conv + "[maxpool]\nsize=2\nstride=2\n[route]\nlayers=-1,-2\n" + conv},
        {"a parser before its constructor", net + conv + "[route]\nlayers=-1\ngroups=0\n" + conv},
    };
    set_fatal_error_handler([](const char *message) { throw refused(message); });
    // Runs the attempt 330 times with both outputs captured, checks that every attempt was
    // refused, and, without AddressSanitizer, compares the bytes in use after the first 30 and the
    // last 300 attempts.
    auto leaves_nothing = [](const std::string &where, auto attempt) {
        // true only when the attempt threw the handler's exception. A build that succeeds returns
        // false, after the attempt itself has freed what it built.
        auto refused_now = [&] {
            try {
                attempt();
                return false;
            } catch (const refused &) {
                return true;
            }
        };
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // The first refusals fill the allocator's per-thread caches of freed blocks, which count as
        // in use; after them the heap in use stays put.
        bool all_refused = true;
        // refused_now() is evaluated before the &&, so every attempt runs even after one has
        // failed to be refused.
        for (int i = 0; i < 30; ++i) all_refused = refused_now() && all_refused;
#if !defined(__SANITIZE_ADDRESS__)
        // mallinfo2().uordblks is the number of bytes allocated and not yet freed.
        const size_t before = mallinfo2().uordblks;
#endif
        for (int i = 0; i < 300; ++i) all_refused = refused_now() && all_refused;
#if !defined(__SANITIZE_ADDRESS__)
        const size_t after = mallinfo2().uordblks;
#endif
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(all_refused) << where;
#if !defined(__SANITIZE_ADDRESS__)
        // 1024 bytes over 300 refusals allows about 3 bytes per refusal on average, so even a
        // small block kept by each refusal shows up. The printed figure is the mean growth.
        EXPECT_LE(after, before + 1024) << where << ": " << (after - before) / 300 << " bytes per refusal";
#endif
    };
    for (auto &c : cases) {
        TempFile f(c.cfg);
        // If a cfg is unexpectedly accepted, the network is freed so it does not count as growth.
        leaves_nothing(c.where, [&] { free_network(parse_network_cfg_custom(f.path.c_str(), 1, 0)); });
    }
    // A weights file the loaders refuse (here a missing one) leaves no network behind either.
    TempFile good(net + conv + conv);
    leaves_nothing("the weights of load_network_custom", [&] {
        network *n = load_network_custom(good.path.c_str(), "/nonexistent/quillon.weights", 0, 1);
        // Both the network's contents and the struct returned by the loader are released.
        free_network_ptr(n);
        free(n);
    });
    set_fatal_error_handler(nullptr);
}

TEST(Builder, UnknownSectionsKeepZeroRecordsWithCommonKeys)
{
    // "[Convolutional]" (case differs) and a second "[net]" are not known layer kinds. Each still
    // takes a slot in the layer table.
    Built b(std::string(kNet) + "[Convolutional]\nfilters=16\nclip=0.5\ndontload=1\nlearning_rate=0.1\n"
                                "[net]\nbatch=2\n");
    ASSERT_EQ(b.net.n, 2);
    EXPECT_TRUE(contains(b.err, "   layer   filters  size/strd(dil)      input                output\n"
                                "   0 Type not recognized: [Convolutional]\nUnused field: 'filters = 16'\n"
                                "   1 Type not recognized: [net]\nUnused field: 'batch = 2'\n"));
    // The unrecognized record compares equal to CONVOLUTIONAL but has no forward function. Its
    // filters key went unread, while the keys common to every layer (clip, dontload, and
    // learning_rate as its scale) were read.
    const layer &l = b.net.layers[0];
    EXPECT_EQ(l.type, CONVOLUTIONAL);
    EXPECT_EQ(l.forward, nullptr);
    EXPECT_FLOAT_EQ(l.clip, 0.5f);
    EXPECT_EQ(l.dontload, 1);
    EXPECT_FLOAT_EQ(l.learning_rate_scale, 0.1f);
    // A layer that does not give learning_rate keeps a scale of 1.
    EXPECT_FLOAT_EQ(b.net.layers[1].learning_rate_scale, 1);
    // The zero shape is chained into the next layer, which refuses an empty output.
    TempFile after(std::string(kNet) + "[Convolutional]\nfilters=16\n[empty]\n");
    // The unrecognized layer's zero shape is passed on, and [empty] refuses the empty output at
    // index 1.
    EXPECT_EXIT(parse_network_cfg_custom(after.path.c_str(), 1, 0), testing::ExitedWithCode(1),
                "Layer #1 \\[empty\\]: the output would be empty");
}

TEST(Builder, EmptyLayersPassTheShapeThrough)
{
    // "[silence]" builds the same EMPTY layer as "[empty]", and its foo key is reported as unused.
    Built b(std::string(kNet) + "[empty]\n[silence]\nfoo=1\n", 1);
    ASSERT_EQ(b.net.n, 2);
    for (int i = 0; i < 2; ++i) {
        const layer &l = b.net.layers[i];
        EXPECT_EQ(l.type, EMPTY);
        EXPECT_EQ(l.batch, 1);
        EXPECT_EQ(l.inputs, 416 * 416 * 3);
        EXPECT_EQ(l.outputs, 416 * 416 * 3);
        EXPECT_EQ(l.out_w, 416);
        EXPECT_EQ(l.out_h, 416);
        EXPECT_EQ(l.out_c, 3);
        EXPECT_EQ(l.keep_delta_gpu, 1);
        EXPECT_EQ(l.forward, empty_func);
        EXPECT_EQ(l.backward, empty_func);
    }
    EXPECT_TRUE(contains(b.err, "   0 empty \n   1 empty \nUnused field: 'foo = 1'\n"));
    // (519168 + 519168) / 2 layers gives an average of 519168 outputs.
    EXPECT_TRUE(contains(b.err, "Total BFLOPS 0.000 \navg_outputs = 519168 \n"));
    EXPECT_EQ(b.net.outputs, 416 * 416 * 3);
}

TEST(Builder, StopbackwardFreezesEarlierLayers)
{
    std::string cfg = kNet;
    // stopbackward is set on layer 3 of the five empties, and an unknown "[Blank]" follows as
    // layer 5.
    for (int i = 0; i < 5; ++i) cfg += i == 3 ? "[empty]\nstopbackward=1\n" : "[empty]\n";
    cfg += "[Blank]\n";
    Built b(cfg);
    EXPECT_TRUE(contains(b.out, "last_stop_backward = 3 \n"));
    // The frozen marker line appears exactly once, since its first and last positions coincide.
    EXPECT_EQ(b.out.find(" ------- previous layers are frozen ------- \n"),
              b.out.rfind(" ------- previous layers are frozen ------- \n"));
    EXPECT_TRUE(contains(b.out, " ------- previous layers are frozen ------- \n"));
    for (int k = 0; k < 6; ++k) {
        const layer &l = b.net.layers[k];
        // Only the layers before the stopbackward one are forward-only, and only layer 3 carries
        // the flag.
        EXPECT_EQ(l.onlyforward, k < 3 ? 1 : 0) << k;
        EXPECT_EQ(l.stopbackward, k == 3 ? 1 : 0) << k;
    }
    // Pass-through layers borrow, so the first frozen one without an owner stays without a delta.
    EXPECT_EQ(b.net.layers[0].delta, nullptr);

    // Built for inference, stopbackward is not scanned.
    Built inference(cfg, 1);
    EXPECT_FALSE(contains(inference.out, "last_stop_backward"));
    EXPECT_EQ(inference.net.layers[0].onlyforward, 0);
}

TEST(Builder, FrozenPassThroughLayersShareTheOwnersDelta)
{
    // The maxpool at 0 is frozen by the stopbackward on layer 3, and layer 3 itself ends with no
    // delta.
    Built b(std::string(kNet) + "[maxpool]\nsize=1\nstride=1\n[empty]\n[empty]\n[empty]\nstopbackward=1\n");
    const layer *l = b.net.layers;
    // The frozen pooling layer at 0 owns the buffers and gets the delta, shared by the pass-through
    // layers that follow it.
    EXPECT_NE(l[0].delta, nullptr);
    EXPECT_EQ(l[1].delta, l[0].delta);
    EXPECT_EQ(l[2].delta, l[0].delta);
    EXPECT_EQ(l[3].delta, nullptr);
}

TEST(Builder, TrainOnlyBnPropagatesBackwards)
{
    // Each train_only_bn value is copied back to the earlier layers down to the previous marked
    // one: layer 1's 1 covers layers 0 and 1, layer 3's 2 covers layers 2 and 3, and layer 4 keeps
    // 0.
    Built b(std::string(kNet) + "[empty]\n[empty]\ntrain_only_bn=1\n[empty]\n[empty]\ntrain_only_bn=2\n[empty]\n");
    std::vector<int> got;
    for (int k = 0; k < b.net.n; ++k) got.push_back(b.net.layers[k].train_only_bn);
    EXPECT_EQ(got, (std::vector<int>{1, 1, 2, 2, 0}));
}

TEST(Builder, ReceptiveFieldOfShapelessLayers)
{
    // show_receptive_field is a [net] key here; layers with no kernel keep a 1 x 1 field and a
    // scale of 1.
    Built b(std::string(kNet) + "show_receptive_field=1\n[empty]\n[empty]\n");
    EXPECT_TRUE(contains(b.err, "   0 - receptive field: 1 x 1 \n"));
    EXPECT_TRUE(contains(b.err, "   1 - receptive field: 1 x 1 \n"));
    EXPECT_EQ(b.net.layers[1].receptive_w_scale, 1);
}

TEST(Builder, ParseNetworkCfgBuildsForTraining)
{
    TempFile f(std::string(kNet) + "[empty]\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // With no batch argument the build is for training, with a mini-batch of 64 / 16 = 4.
    network net = parse_network_cfg(f.path.c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(testing::internal::GetCapturedStdout(), "train = 1"));
    EXPECT_EQ(net.batch, 4);
    release(net);
}

TEST(Loaders, MessagesAndClear)
{
    TempFile f(std::string(kNet) + "[empty]\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // An empty weights path loads no weights, and the message starts the output, with the clear
    // flag echoed.
    network *net = load_network(f.path.c_str(), "", 1);
    testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(" Try to load cfg: " + f.path + ", clear = 1 \n"), 0u);
    EXPECT_FALSE(contains(out, "Try to load weights"));
    EXPECT_EQ(net->batch, 4);
    EXPECT_EQ(*net->seen, 0u);
    release(*net);
    // The loader returns a heap struct, so both its contents and the struct itself are freed.
    free(net);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A null weights path is printed as "(null)". Batch 2 prints a batch of 2 * 16 = 32.
    net = load_network_custom(f.path.c_str(), nullptr, 0, 2);
    testing::internal::GetCapturedStderr();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(" Try to load cfg: " + f.path + ", weights: (null), clear = 0 \n"), 0u);
    EXPECT_TRUE(contains(out, "mini_batch = 2, batch = 32, time_steps = 1, train = 0 \n"));
    EXPECT_EQ(net->batch, 2);
    release(*net);
    free(net);
}

TEST(Loaders, BundledConfigurationReads)
{
    std::vector<std::string> types;
    // The path is built from the source directory macro, and only the section order of the bundled
    // cfg is checked.
    for (const Section &s : sections_of(read_cfg(QUILLON_SOURCE_DIR "/cfg/quillon-tiny.cfg"))) types.push_back(s.type);
    ASSERT_EQ(types.size(), 11u);
    EXPECT_EQ(types[0], "[net]");
    EXPECT_EQ(types[1], "[convolutional]");
    EXPECT_EQ(types[2], "[maxpool]");
}

TEST(Builder, ConvolutionChainShapesWorkspaceAndReceptiveField)
{
    std::string cfg = "[net]\nbatch=2\nwidth=32\nheight=24\nchannels=3\nshow_receptive_field=1\n";
    // Three 3 x 3 stride-1 layers each add 2 to the receptive field (3, 5, 7), then the stride-2
    // "[conv]" layer adds 2 more (9) and doubles the scale.
    for (int i = 0; i < 3; ++i) cfg += "[convolutional]\nfilters=4\nsize=3\nstride=1\npad=1\nactivation=leaky\n";
    cfg += "[conv]\nfilters=2\nsize=3\nstride=2\npad=1\nactivation=linear\n[empty]\n";
    Built b(cfg);
    ASSERT_EQ(b.net.n, 5);
    EXPECT_TRUE(contains(b.err, "   0 - receptive field: 3 x 3 \n"));
    EXPECT_TRUE(contains(b.err, "   1 - receptive field: 5 x 5 \n"));
    EXPECT_TRUE(contains(b.err, "   2 - receptive field: 7 x 7 \n"));
    EXPECT_TRUE(contains(b.err, "   3 - receptive field: 9 x 9 \n"));
    EXPECT_EQ(b.net.layers[3].receptive_w_scale, 2);
    const layer &last = b.net.layers[4];
    // (32 + 2 - 3) / 2 + 1 = 16 and (24 + 2 - 3) / 2 + 1 = 12, with the 2 filters of the last
    // convolution.
    EXPECT_EQ(last.w, 16);
    EXPECT_EQ(last.h, 12);
    EXPECT_EQ(last.c, 2);
    // The trailing [empty] borrows layer 3's output and delta, so the network's output is that
    // same buffer.
    EXPECT_EQ(last.output, b.net.layers[3].output);
    EXPECT_EQ(last.delta, b.net.layers[3].delta);
    EXPECT_EQ(b.net.outputs, 16 * 12 * 2);
    EXPECT_EQ(b.net.output, b.net.layers[3].output);
    size_t workspace = 0;
    // The network's workspace is compared against the largest single-layer need.
    for (int i = 0; i < b.net.n; ++i) workspace = std::max(workspace, b.net.layers[i].workspace_size);
    ASSERT_GT(workspace, 0u);
    ASSERT_NE(b.net.workspace, nullptr);
    // The whole workspace is usable scratch.
    memset(b.net.workspace, 0, workspace);
    EXPECT_TRUE(contains(b.err, "Total BFLOPS "));
    // Three layers of 32 * 24 * 4 = 3072 and two of 16 * 12 * 2 = 384 give 9984 / 5 = 1996 in
    // integer division.
    EXPECT_TRUE(contains(b.err, "avg_outputs = " + std::to_string((32 * 24 * 4 * 3 + 16 * 12 * 2 * 2) / 5) + " \n"));
}

TEST(Builder, FrozenConvolutionsKeepTheirDeltaForRoutes)
{
    Built b("[net]\nbatch=1\nwidth=8\nheight=8\nchannels=1\n"
            "[convolutional]\nfilters=2\nsize=1\nactivation=linear\n"
            "[convolutional]\nfilters=2\nsize=1\nactivation=linear\nstopbackward=1\n");
    // Layer 0, before the stopbackward, is not trained, runs only forward and gets no delta; layer
    // 1 keeps training and its delta.
    const layer &l = b.net.layers[0];
    EXPECT_EQ(l.train, 0);
    EXPECT_EQ(l.onlyforward, 1);
    EXPECT_EQ(l.delta, nullptr);
    EXPECT_EQ(b.net.layers[1].train, 1);
    EXPECT_NE(b.net.layers[1].delta, nullptr);
}
