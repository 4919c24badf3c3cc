/* A host program of the installed library: prints the library's version (which must be the header's)
 * and the boxes the plain-function interface finds in one picture.
 * usage: host <cfg> <weights> <image> */
#include <quillon.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: host <cfg> <weights> <image>\n");
        return 2;
    }
    printf("quillon %s\n", quillon_version());
    if (strcmp(quillon_version(), QUILLON_VERSION) != 0) {
        fprintf(stderr, "host: built with the header of %s\n", QUILLON_VERSION);
        return 1;
    }
    set_verbosity(0);
    init(argv[1], argv[2], 0, 1);
    bbox_t *boxes = calloc(DETECT_IMAGE_MAX_BOXES, sizeof(bbox_t));
    if (!boxes) return 1;
    const int n = detect_image(argv[3], boxes);
    for (int i = 0; i < n && i < DETECT_IMAGE_MAX_BOXES; ++i)
        printf("class_id=%u prob=%.6f x=%u y=%u w=%u h=%u\n", boxes[i].class_id, boxes[i].prob, boxes[i].x,
               boxes[i].y, boxes[i].w, boxes[i].h);
    free(boxes);
    dispose();
    return 0;
}
