// "[reorg]": the permutation of "[reorg3d]" handed the input geometry instead of the output one,
// which orders the moved values differently; kept for networks trained with it.
#include "layers/reorg_old_layer.h"

#include "layers/layer_params.h"
#include "layers/reorg_layer.h"
#include "base/utils.h"

#include <cstdio>

layer parse_reorg_old(list *options, size_params params)
{
    info_print(stdout, "\n reorg_old \n");
    const int stride = option_find_int(options, "stride", 1);
    const int reverse = option_find_int_quiet(options, "reverse", 0);
    if (!params.h || !params.w || !params.c) quillon_error("Layer before reorg layer must output image.");
    check_reorg_channels("[reorg]", params.c, stride);
    // The permutation covers the whole input; a smaller output would be written past its end.
    if (!reverse && (params.w % stride || params.h % stride))
        quillon_error("[reorg]: width and height must be multiples of the stride");
    if (reverse) {
        checked_product("the output width", {params.w, stride});
        checked_product("the output height", {params.h, stride});
    }
    return make_reorg_old_layer(params.batch, params.w, params.h, params.c, stride, reverse);
}

layer make_reorg_old_layer(int batch, int w, int h, int c, int stride, int reverse)
{
    layer l = make_reorg_record(REORG_OLD, batch, w, h, c, stride, reverse);
    layer_under_construction guard(l);
    info_print(stderr, "reorg_old              /%2d  %4d x%4d x%4d   ->  %4d x%4d x%4d\n", stride, w, h, c, l.out_w,
               l.out_h, l.out_c);
    return l;
}

void forward_reorg_old_layer(layer l, network_state state)
{
    reorg_cpu(state.input, l.w, l.h, l.c, l.batch, l.stride, l.reverse ? 1 : 0, l.output);
}

void backward_reorg_old_layer(layer l, network_state state)
{
    if (!state.delta) return;
    reorg_cpu(l.delta, l.w, l.h, l.c, l.batch, l.stride, l.reverse ? 0 : 1, state.delta);
}
