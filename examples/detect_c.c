/* A C host of the plain-function interface: detects the objects of one image file and prints one
 * line per box, then detects them again from the file's bytes in memory, and shows that unreadable
 * files and undecodable bytes give no boxes.
 * usage: detect_c <cfg> <weights> <image> [second image] */
#include "quillon.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: detect_c <cfg> <weights> <image> [second image]\n");
        return 2;
    }
    printf("cuda %d cudnn %d opencv %d devices %d\n", built_with_cuda(), built_with_cudnn(), built_with_opencv(),
           get_device_count());
    init(argv[1], argv[2], 0, 1);
    bbox_t *boxes = (bbox_t *)calloc(DETECT_IMAGE_MAX_BOXES, sizeof(bbox_t));
    if (!boxes) return 1;
    const int n = detect_image(argv[3], boxes);
    printf("boxes %d\n", n);
    for (int i = 0; i < n && i < DETECT_IMAGE_MAX_BOXES; ++i)
        printf("box class_id=%u x=%u y=%u w=%u h=%u prob=%f\n", boxes[i].class_id, boxes[i].x, boxes[i].y, boxes[i].w,
               boxes[i].h, boxes[i].prob);
    if (argc > 4) printf("missing %d\n", detect_image(argv[4], boxes));
    FILE *f = fopen(argv[3], "rb");
    if (f) {
        unsigned char *bytes = NULL;
        size_t length = 0, capacity = 0, got;
        unsigned char chunk[4096];
        while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) {
            if (length + got > capacity) {
                capacity = 2 * (length + got);
                unsigned char *grown = (unsigned char *)realloc(bytes, capacity);
                if (!grown) break;
                bytes = grown;
            }
            for (size_t i = 0; i < got; ++i) bytes[length + i] = chunk[i];
            length += got;
        }
        fclose(f);
        printf("mat %d\n", detect_mat(bytes, length, boxes));
        free(bytes);
    }
    printf("garbage %d\n", detect_mat((const uint8_t *)"garbage", 7, boxes));
    free(boxes);
    dispose();
    return 0;
}
