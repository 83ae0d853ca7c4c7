// A host built against the 0.4 header (tests/c/vqsort_v040.h, a 40-byte vqsort_options) and run
// against this library: the library must neither write nor read past that record. The record
// sits in front of guard bytes that hold no valid option (every later field would be refused if
// it were read), and the guards must come back untouched from every call. Exit status 0 when
// all holds; otherwise a line on stderr per failed check.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "vqsort_v040.h"

namespace {

// Bytes after the record: more than every field added since, each of them 0xA5 (a flag of
// 0xA5A5A5A5 or a negative NaN-free float far outside every range).
constexpr size_t kGuardBytes = 128;
constexpr unsigned char kGuard = 0xA5;
constexpr unsigned kOldSize = 40;

struct Guarded {
    vqsort_options options;
    unsigned char guard[kGuardBytes];
};

int failures = 0;

void Check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "older host: %s\n", what);
    ++failures;
}

bool GuardsIntact(const Guarded& g) {
    for (size_t i = 0; i < kGuardBytes; ++i)
        if (g.guard[i] != kGuard) return false;
    return true;
}

// One walker seen in every frame: the uid stays, and it is Confirmed from its third box, as
// with the default options.
void TrackWithDefaults(const vqsort_options* o) {
    vqsort_tracker* t = vqsort_create(o);
    Check(t != NULL, "vqsort_create refused the old record");
    if (t == NULL) return;
    vqsort_track out[VQSORT_MAX_DETECTIONS];
    uint64_t uid = 0;
    for (int f = 0; f < 5; ++f) {
        const float x = 10.0f + 3.0f * static_cast<float>(f);
        const vqsort_detection d = {x, 20.0f, x + 30.0f, 90.0f, 1.0f, 0};
        const int n = vqsort_update(t, &d, 1, out, VQSORT_MAX_DETECTIONS);
        Check(n == 1, "a frame of one walker lists one track");
        if (n != 1) break;
        if (f == 0) uid = out[0].uid;
        Check(out[0].uid == uid, "the walker keeps its uid");
        Check(out[0].state == (f >= 2 ? VQSORT_CONFIRMED : VQSORT_TENTATIVE),
              "the default confirm_hits confirms at the third box");
    }
    vqsort_destroy(t);
}

}  // namespace

int main() {
    Check(sizeof(vqsort_options) == kOldSize, "the old header's record is 40 bytes");

    Guarded g;
    memset(&g, kGuard, sizeof(g));
    vqsort_options_init(&g.options);
    Check(GuardsIntact(g), "vqsort_options_init wrote past the 40-byte record");
    Check(g.options.struct_size == kOldSize, "vqsort_options_init sets struct_size 40");
    Check(g.options.first_uid == 1 && g.options.quiet == 1 && g.options.max_age == 30 &&
              g.options.confirm_hits == 3 && g.options.motion == 0 && g.options.class_aware == 0,
          "vqsort_options_init fills the old fields with the defaults");
    Check(vqsort_options_check(&g.options) == VQSORT_OK,
          "vqsort_options_check read past the record (the guards are invalid options)");
    TrackWithDefaults(&g.options);
    Check(GuardsIntact(g), "a call wrote past the record");

    // The host's own settings in the old fields are taken.
    g.options.first_uid = 500;
    vqsort_tracker* t = vqsort_create(&g.options);
    Check(t != NULL && vqsort_next_uid(t) == 500, "first_uid of the old record is taken");
    vqsort_destroy(t);
    Check(GuardsIntact(g), "vqsort_create wrote past the record");

    if (failures == 0) printf("older host: every check held\n");
    return failures == 0 ? 0 : 1;
}
