// The local-time stamp that names the time-stamped dump files.
#ifndef VQSORTRACKING_TIMESTAMP_H
#define VQSORTRACKING_TIMESTAMP_H

#include <string>

#include "VqSORTrackingBase.h"

// "MMDD_HHMMSS_mmm" (15 characters) for the current local time. The milliseconds come from
// gettimeofday, read before the calendar time, so the two parts come from separate clock reads.
VQSORT_LOCAL std::string dump_time_stamp();

#endif  // VQSORTRACKING_TIMESTAMP_H
