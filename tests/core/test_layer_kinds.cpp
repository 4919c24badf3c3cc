// Every kind a cfg can name, walked through its row of the kind table: it builds from a section, runs
// forward, resizes where its row says it can, and its weights survive a write and a read bit for bit.
// The per-kind facts the network code reads come from the same rows.
#include "core/layer.h"
#include "core/network.h"
#include "core/parser.h"
#include "base/utils.h"
#include "core/weights.h"
#include "device_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string temp_path(const char *stem)
{
    char name[64];
    snprintf(name, sizeof name, "/tmp/quillon_%s_XXXXXX", stem);
    const int fd = mkstemp(name);
    close(fd);
    return name;
}

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text) : path(temp_path("kind"))
    {
        std::ofstream(path) << text;
    }
    ~TempFile() { remove(path.c_str()); }
};

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A section of the kind (last) after the layers it needs in front of it.
const std::map<LAYER_TYPE, std::string> &kind_sections()
{
    static const std::map<LAYER_TYPE, std::string> sections = {
        {CONVOLUTIONAL, "[convolutional]\nfilters=4\nsize=3\npad=1\nbatch_normalize=1\nactivation=leaky\n"},
        {CONNECTED, "[connected]\noutput=5\nbatch_normalize=1\nactivation=linear\n"},
        {MAXPOOL, "[maxpool]\nsize=2\nstride=2\n"},
        {LOCAL_AVGPOOL, "[local_avgpool]\nsize=2\nstride=2\n"},
        {SOFTMAX, "[softmax]\n"},
        // side * side * ((1 + coords) * num + classes) = 2 * 2 * (5 + 2)
        {DETECTION, "[connected]\noutput=28\nactivation=linear\n[detection]\nside=2\nnum=1\ncoords=4\nclasses=2\n"},
        {DROPOUT, "[convolutional]\nfilters=2\nsize=1\n[dropout]\nprobability=.5\n"},
        {CROP, "[crop]\ncrop_width=8\ncrop_height=8\n"},
        {ROUTE, "[convolutional]\nfilters=2\nsize=1\n[route]\nlayers=-1,0\n"},
        {COST, "[convolutional]\nfilters=2\nsize=1\n[cost]\n"},
        {NORMALIZATION, "[normalization]\n"},
        {AVGPOOL, "[avgpool]\n"},
        {LOCAL, "[local]\nfilters=2\nsize=3\npad=1\n"},
        {SHORTCUT, "[convolutional]\nfilters=3\nsize=1\n[shortcut]\nfrom=0\nweights_type=per_feature\n"},
        {SCALE_CHANNELS, "[convolutional]\nfilters=3\nsize=1\n[avgpool]\n[scale_channels]\nfrom=-2\n"},
        {SAM, "[convolutional]\nfilters=3\nsize=1\n[convolutional]\nfilters=3\nsize=1\n[sam]\nfrom=-2\n"},
        {ACTIVE, "[activation]\nactivation=logistic\n"},
        {RNN, "[rnn]\noutput=4\nhidden=4\n"},
        {GRU, "[gru]\noutput=4\n"},
        {LSTM, "[lstm]\noutput=4\n"},
        {CONV_LSTM, "[conv_lstm]\noutput=2\nsize=3\npad=1\n"},
        {HISTORY, "[history]\nhistory_size=2\n"},
        {CRNN, "[crnn]\noutput=2\nhidden=2\nsize=3\npad=1\n"},
        {BATCHNORM, "[batchnorm]\n"},
        {REGION, "[convolutional]\nfilters=7\nsize=1\n[region]\nanchors=1,1\nnum=1\nclasses=2\ncoords=4\n"},
        {VUMO, "[convolutional]\nfilters=7\nsize=1\n[vumo]\nmask=0\nanchors=10,10\nnum=1\nclasses=2\n"},
        {GAUSSIAN_VUMO,
         "[convolutional]\nfilters=11\nsize=1\n[Gaussian_vumo]\nmask=0\nanchors=10,10\nnum=1\nclasses=2\n"},
        {REORG, "[convolutional]\nfilters=4\nsize=1\n[reorg3d]\nstride=2\n"},
        {REORG_OLD, "[convolutional]\nfilters=4\nsize=1\n[reorg]\nstride=2\n"},
        {UPSAMPLE, "[upsample]\nstride=2\n"},
        {EMPTY, "[convolutional]\nfilters=2\nsize=1\n[empty]\n"},
        // The head's embedding comes from layer 0, which the route hands to the contrastive layer.
        {CONTRASTIVE, "[convolutional]\nfilters=2\nsize=1\n[convolutional]\nfilters=7\nsize=1\n"
                      "[vumo]\nmask=0\nanchors=10,10\nnum=1\nclasses=2\nembedding_layer=0\n[route]\nlayers=0\n"
                      "[contrastive]\nclasses=2\nvumo_layer=-2\n"},
        {IMPLICIT, "[implicit]\nfilters=3\n"},
    };
    return sections;
}

std::string cfg_for(const std::string &sections)
{
    return "[net]\nwidth=32\nheight=32\nchannels=3\nbatch=2\nsubdivisions=1\n" + sections;
}

// Parameters of every layer set to values the initialisers never produce, so that a read that
// skipped an array would show in the second write.
void fill_parameters(network &net, float start)
{
    float v = start;
    auto fill = [&v](float *a, int n) {
        if (!a) return;
        for (int i = 0; i < n; ++i) a[i] = (v += 0.25f);
    };
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        fill(l.weights, l.nweights);
    }
    push_network_parameters(net);
}

}  // namespace

TEST(LayerKindTable, EveryNamedKindBuildsResizesAndKeepsItsWeights)
{
    for (int t = 0; t < LAYER_TYPE_COUNT; ++t) {
        const layer_kind &kind = kind_of((LAYER_TYPE)t);
        if (!kind.parse) continue;
        SCOPED_TRACE(kind.names[0]);
        const auto found = kind_sections().find((LAYER_TYPE)t);
        ASSERT_NE(found, kind_sections().end()) << "no cfg section for this kind";
        const TempFile cfg(cfg_for(found->second));

        network net = parse_network_cfg_custom(cfg.path.c_str(), 2, 1);
        ASSERT_GT(net.n, 0);
        const layer &built = net.layers[net.n - 1];
        ASSERT_EQ(built.type, kind.type);
        EXPECT_EQ(built.forward, kind.forward);
        EXPECT_EQ(built.backward, kind.backward);
        EXPECT_EQ(built.update, kind.update);

        std::vector<float> input((size_t)net.batch * net.inputs, 0.5f);
        network_predict(net, input.data());
        if (kind.resize) {
            ASSERT_EQ(resize_network(&net, 64, 64), 0);
            std::vector<float> larger((size_t)net.batch * net.layers[0].inputs, 0.5f);
            network_predict(net, larger.data());
            EXPECT_EQ(net.layers[net.n - 1].type, kind.type);
        }

        // Written, read into a second network of different values, written again: the same bytes.
        fill_parameters(net, 1);
        const std::string first = temp_path("w1"), second = temp_path("w2");
        save_weights(net, first.c_str());
        network copy = parse_network_cfg_custom(cfg.path.c_str(), 2, 1);
        fill_parameters(copy, -100);
        load_weights(&copy, first.c_str());
        save_weights(copy, second.c_str());
        const std::string bytes = file_bytes(first);
        EXPECT_EQ(bytes, file_bytes(second));
        if (kind.read_weights) {
            // The kind's own arrays follow the file header.
            const std::string header_only = temp_path("w0");
            save_weights_upto(net, header_only.c_str(), 0, 0);
            EXPECT_GT(bytes.size(), file_bytes(header_only).size());
            remove(header_only.c_str());
        }
        remove(first.c_str());
        remove(second.c_str());
        free_network(copy);
        free_network(net);
    }
}

TEST(LayerKindTable, FactsOfTheDetectionHeads)
{
    for (int t = 0; t < LAYER_TYPE_COUNT; ++t) {
        const layer_kind &kind = kind_of((LAYER_TYPE)t);
        SCOPED_TRACE(t);
        // A kind counts its candidates exactly when it can write them.
        EXPECT_EQ(kind.count_detections == nullptr, kind.fill_detections == nullptr);
        EXPECT_EQ(is_detection_head((LAYER_TYPE)t), kind.count_detections != nullptr);
        if (kind.anchor_head || kind.uncertain_boxes) EXPECT_TRUE(is_detection_head((LAYER_TYPE)t));
        // State saved must be state that can be put back.
        if (kind.save_state) EXPECT_NE(kind.restore_state, nullptr);
    }
    for (LAYER_TYPE head : {VUMO, GAUSSIAN_VUMO, REGION, DETECTION}) EXPECT_TRUE(is_detection_head(head));
    // Outside the enumeration: the empty row.
    EXPECT_EQ(kind_of((LAYER_TYPE)-1).parse, nullptr);
    EXPECT_EQ(kind_of((LAYER_TYPE)LAYER_TYPE_COUNT).count_detections, nullptr);
}
