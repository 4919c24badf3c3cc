"""Detects the objects of pictures with the Python package and prints one line per box.
usage: python3 detect.py <cfg> <weights> <names> <image>..."""
import sys

import quillon

cfg, weights, names, images = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
try:
    with quillon.Detector(cfg, weights, names=names) as detector:
        for image in images:
            for box in detector.detect(image, thresh=0.25):
                print(f"{image}: {detector.names[box.class_id]} {box.prob:.2f} "
                      f"x={box.x} y={box.y} w={box.w} h={box.h}")
except quillon.Error as e:
    sys.exit(f"detect.py: {e}")
