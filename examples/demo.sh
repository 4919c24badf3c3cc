#!/bin/sh
# The README's demo: generates the shapes validation set, measures the mAP of the bundled shapes
# detector on it and detects the shapes of the 512 x 512 demo picture, drawing them into
# predictions.jpg.
set -e
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
shapes=$here/examples/shapes
data=$build/shapes_demo

if [ ! -f "$shapes/shapes.weights" ]; then
    echo "demo: $shapes/shapes.weights is missing; train it with 'make demo-train'" >&2
    exit 1
fi
"$build/shapes_gen" "$data" 1 200
cd "$build"
rm -f "$build/predictions.jpg"
"$build/quillon" detector map "$data/shapes.data" "$shapes/shapes.cfg" "$shapes/shapes.weights"
"$build/quillon" detector test "$data/shapes.data" "$shapes/shapes.cfg" "$shapes/shapes.weights" \
    "$data/demo.jpg" -dont_show -ext_output
[ -f "$build/predictions.jpg" ] || { echo "demo: no picture was written" >&2; exit 1; }
echo "demo: detections drawn into $build/predictions.jpg"
