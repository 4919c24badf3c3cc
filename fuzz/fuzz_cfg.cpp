// cfg text through the network builder (batch 1), then one forward pass on a grey picture when the
// network is small.
#include "fuzz_support.h"
#include "core/network.h"
#include "core/parser.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_setup();
    return 0;
}

// The forward pass runs only on networks small enough to keep the fuzzer fast: a valid but large
// network is slow, not wrong.
static bool small_enough(const network &net)
{
    double bflops = 0;
    if ((double)net.inputs * net.batch > 4e6) return false;  // the picture the harness would make
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (l.bflops > 0) bflops += l.bflops;
        if ((double)l.outputs * l.batch > 4e6) return false;
    }
    return bflops < 0.05;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = fuzz_write_file("net.cfg", data, size);
    try {
        network net = parse_network_cfg_custom(path.c_str(), 1, 1);
        if (net.n > 0 && net.inputs > 0 && small_enough(net)) {
            std::vector<float> input((size_t)net.inputs * net.batch, 0.5f);
            network_predict(net, input.data());
        }
        free_network(net);
    } catch (const fuzz_refusal &) {
    }
    return 0;
}
