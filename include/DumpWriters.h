// Diagnostic dumps: image buffers as BMP files, raw buffers as files.
#ifndef VQSORTRACKING_DUMPWRITERS_H
#define VQSORTRACKING_DUMPWRITERS_H

#include <string>

#include "VqSORTrackingBase.h"

// Writes an 8-bit grey (channel 1) or RGB (channel 3; type 0 interleaved, 1 planar) image as
// an upright 24-bit BMP named prefix + "MMDD_HHMMSS_mmm" + ".bmp". 0, or -1 on any failure.
VQSORT_API int save_bmp_file(std::string prefix, unsigned char* buf, int width, int height,
                             int channel, int type);
// Writes len bytes to prefix + time stamp + suffix. 0, or -1 on any failure.
VQSORT_API int writeFile(std::string prefix, void* data, int len, std::string suffix);
// Writes size bytes to "<name>_00_<n>.yuv", n a process-wide running number from 1.
VQSORT_API int save_yuv_file(const char* name, const unsigned char* buffer, unsigned int size);

#endif  // VQSORTRACKING_DUMPWRITERS_H
