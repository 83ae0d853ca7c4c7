// Every exported declaration of libVqSORTtracking.
#ifndef VQSORTRACKING_H
#define VQSORTRACKING_H

#include "VqSORTrackingAPI.h"
#include "Matrix.h"
#include "Track.h"
#include "KuhnMunkres.h"
#include "SORTracker.h"

#endif  // VQSORTRACKING_H
