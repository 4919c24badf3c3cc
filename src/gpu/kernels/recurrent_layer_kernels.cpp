// Device steps of the recurrent kinds built from convolutions: their half-precision weight copies
// follow the weights before a training pass, and the bottleneck form of the convolutional LSTM exists.
#include "layers/recurrent/conv_lstm_layer.h"
#include "layers/recurrent/crnn_layer.h"
#include "layers/convolutional_layer.h"

#ifdef QUILLON_GPU
bool conv_lstm_bottleneck_supported() { return true; }

void refresh_crnn_half_weights(layer &l)
{
    for (layer *sub : {l.input_layer, l.self_layer, l.output_layer})
        if (sub) refresh_convolutional_half_weights(*sub);
}

void refresh_conv_lstm_half_weights(layer &l)
{
    for (layer *sub : {l.uf, l.ui, l.ug, l.uo, l.wf, l.wi, l.wg, l.wo})
        if (sub) refresh_convolutional_half_weights(*sub);
    if (l.peephole)
        for (layer *sub : {l.vf, l.vi, l.vo})
            if (sub) refresh_convolutional_half_weights(*sub);
}
#endif
