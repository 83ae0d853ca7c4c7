// Every exported declaration of libVqSORTtracking.
#ifndef VQSORTRACKING_H
#define VQSORTRACKING_H

#include "VqSORTrackingAPI.h"
#include "Matrix.h"
#include "Track.h"
#include "KuhnMunkres.h"
#include "SORTracker.h"
#include "MatrixOps.h"
#include "KalmanFilter.h"
#include "DumpWriters.h"

#endif  // VQSORTRACKING_H
