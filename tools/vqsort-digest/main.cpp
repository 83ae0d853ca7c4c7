// vqsort-digest: runs every numeric path of the library on fixed seeded inputs and writes one
// line per section with a 64-bit FNV-1a hash of all the outputs' bytes, plus a few values in
// readable form. Builds for two architectures must write the same file: CI runs the x86-64
// build natively and the arm64 build under qemu and compares the two.
//
//   vqsort-digest OUT.txt
//
// Inputs come from a 32-bit LCG and integer arithmetic turned into floats by exact steps, so
// they are bit-identical everywhere; no libm call shapes them.
#include <android/log.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VqSORTracking.h"
#include "vqsort.h"

namespace {

const uint64_t kFnvOffset = 14695981039346656037ull;
const uint64_t kFnvPrime = 1099511628211ull;

struct Fnv {
    uint64_t h = kFnvOffset;
    void Bytes(const void* data, size_t n) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
    }
    void Int(int32_t v) { Bytes(&v, sizeof(v)); }
    void Float(float v) { Bytes(&v, sizeof(v)); }
    void Mat(const Matrix& m) {
        Int(m.rows);
        Int(m.cols);
        for (int i = 0; i < m.rows; ++i) Bytes(m.p_mat[i], sizeof(float) * m.cols);
    }
};

// Numerical Recipes' LCG: the same sequence on every platform.
struct Lcg {
    uint32_t s;
    explicit Lcg(uint32_t seed) : s(seed) {}
    uint32_t Next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;  // the low bits of an LCG are weak
    }
    int Range(int lo, int hi) { return lo + static_cast<int>(Next() % (hi - lo + 1)); }
    // A multiple of 1/4 in [lo, hi]: exact in float.
    float Quarter(int lo, int hi) { return Range(lo * 4, hi * 4) / 4.0f; }
};

FILE* g_out = nullptr;
Fnv g_total;
int g_failures = 0;

void Section(const char* name, const Fnv& f, const std::string& details) {
    std::fprintf(g_out, "%s %s fnv1a64=%016" PRIx64 "\n", name, details.c_str(), f.h);
    g_total.Bytes(&f.h, sizeof(f.h));
}

void Fail(const char* what) {
    std::fprintf(stderr, "vqsort-digest: %s\n", what);
    ++g_failures;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// ---- tracker: seeded scenes of moving boxes, with misses, clutter, shuffles and a reset ----

const int kSceneFrames = 160;
const int kResetFrame = 100;  // scenes with `reset` call VqSORTReset before this frame
const int kMissOneIn = 8;     // a detection is dropped with this odds
const int kClutterOneIn = 3;  // a frame gets one spurious box with this odds
const float kImageW = 1920.0f;
const float kImageH = 1080.0f;

struct SceneParams {
    uint32_t seed;
    int objects;
    bool reset;
};

const SceneParams kScenes[] = {
    {1, 3, false},
    {2, 12, true},
    {3, 40, false},
    {4, VQSORT_BOXES_MAX, true},  // a full frame: every slot of the pool
};

struct Object {
    float x, y, w, h, vx, vy;
};

void Respawn(Object* o, Lcg* rng) {
    o->w = rng->Quarter(16, 120);
    o->h = rng->Quarter(24, 200);
    o->x = rng->Quarter(0, 1800);
    o->y = rng->Quarter(0, 880);
    o->vx = rng->Quarter(-6, 6);
    o->vy = rng->Quarter(-3, 3);
}

// One frame of a scene: every object moves, most are detected with some jitter, now and then a
// spurious box joins, and the list comes shuffled. `attribute` is the object's index (-1 for
// clutter).
void NextFrame(std::vector<Object>& objects, Lcg& rng, BBoxes& dets) {
    std::memset(&dets, 0, sizeof(dets));
    for (size_t i = 0; i < objects.size(); ++i) {
        Object& o = objects[i];
        o.x += o.vx;
        o.y += o.vy;
        if (o.x < 0.0f || o.y < 0.0f || o.x + o.w > kImageW || o.y + o.h > kImageH)
            Respawn(&o, &rng);
        if (rng.Range(1, kMissOneIn) == 1) continue;
        const float jx = rng.Quarter(-2, 2);
        const float jy = rng.Quarter(-2, 2);
        BBox& b = dets.boxes[dets.count++];
        b = BBox{o.x + jx, o.x + jx + o.w, o.y + jy, o.y + jy + o.h, static_cast<int32_t>(i), -1};
    }
    if (dets.count < VQSORT_BOXES_MAX && rng.Range(1, kClutterOneIn) == 1) {
        const float x = rng.Quarter(0, 1800);
        const float y = rng.Quarter(0, 900);
        dets.boxes[dets.count++] =
            BBox{x, x + rng.Quarter(8, 60), y, y + rng.Quarter(8, 90), -1, -1};
    }
    // Detectors report in no particular order; the solver serves them in list order.
    for (int i = dets.count - 1; i > 0; --i) {
        const int j = rng.Range(0, i);
        const BBox t = dets.boxes[i];
        dets.boxes[i] = dets.boxes[j];
        dets.boxes[j] = t;
    }
}

void DigestScene(const SceneParams& scene) {
    Lcg rng(scene.seed);
    std::vector<Object> objects(scene.objects);
    for (Object& o : objects) Respawn(&o, &rng);

    void* tracker = nullptr;
    VqSORTInit(&tracker);
    Fnv f;
    int boxes = 0;
    BBoxes dets;
    BBoxes out;
    BBox last{};
    for (int frame = 0; frame < kSceneFrames; ++frame) {
        if (scene.reset && frame == kResetFrame) VqSORTReset(tracker);
        NextFrame(objects, rng, dets);
        out.count = 0;
        VqSORTProcess(tracker, &dets, &out);
        f.Int(out.count);
        f.Bytes(out.boxes, sizeof(BBox) * out.count);
        // The scores behind the pairing, where rounding differences would show first.
        static float scores[TRACK_NUM_MAX][TRACK_NUM_MAX];
        static_cast<SORTracker*>(tracker)->CalcCostMatrix(&dets, &out, scores);
        for (int i = 0; i < dets.count; ++i) f.Bytes(scores[i], sizeof(float) * out.count);
        boxes += out.count;
        if (out.count > 0) last = out.boxes[out.count - 1];
    }
    VqSORTDeinit(tracker);
    Section(
        "tracker", f,
        Format("seed=%u objects=%d frames=%d boxes=%d last={id=%d attr=%d %.9g %.9g}", scene.seed,
               scene.objects, kSceneFrames, boxes, last.id, last.attribute, last.left, last.top));
}

// ---- the tracking options through the C interface: the same scenes, every record hashed,
// the motion filter's boxes included ----

struct OptionSet {
    const char* name;
    int32_t motion, max_age, confirm_hits, class_aware;
};

const OptionSet kOptionSets[] = {
    {"motion", 1, 30, 3, 0},
    {"motion+options", 1, 12, 2, 1},
};

void DigestOptions(const SceneParams& scene, const OptionSet& set) {
    Lcg rng(scene.seed);
    std::vector<Object> objects(scene.objects);
    for (Object& o : objects) Respawn(&o, &rng);
    vqsort_options o;
    vqsort_options_init(&o);
    o.motion = set.motion;
    o.max_age = set.max_age;
    o.confirm_hits = set.confirm_hits;
    o.class_aware = set.class_aware;
    vqsort_tracker* tracker = vqsort_create(&o);
    if (tracker == nullptr) {
        Fail("vqsort_create refused the option set");
        return;
    }
    Fnv f;
    int records = 0;
    BBoxes dets;
    vqsort_detection in[VQSORT_MAX_DETECTIONS];
    vqsort_track out[VQSORT_MAX_DETECTIONS];
    vqsort_track last{};
    for (int frame = 0; frame < kSceneFrames; ++frame) {
        if (scene.reset && frame == kResetFrame) vqsort_reset(tracker);
        NextFrame(objects, rng, dets);
        for (int i = 0; i < dets.count; ++i) {
            const BBox& b = dets.boxes[i];
            const int32_t cls = b.attribute < 0 ? 3 : b.attribute % 3;
            in[i] = vqsort_detection{b.left, b.top, b.right, b.bottom, 1.0f, cls};
        }
        const int n = vqsort_update(tracker, in, dets.count, out, VQSORT_MAX_DETECTIONS);
        if (n < 0) {
            Fail("vqsort_update failed");
            break;
        }
        f.Int(n);
        // Field by field: the record has padding.
        for (int k = 0; k < n; ++k) {
            const vqsort_track& r = out[k];
            f.Float(r.left);
            f.Float(r.top);
            f.Float(r.right);
            f.Float(r.bottom);
            f.Bytes(&r.uid, sizeof(r.uid));
            f.Int(r.slot);
            f.Int(r.detection);
            f.Int(r.state);
            f.Int(r.hits);
            f.Int(r.class_id);
            for (float v : r.filtered) f.Float(v);
        }
        records += n;
        if (n > 0) last = out[n - 1];
    }
    vqsort_destroy(tracker);
    Section("options", f,
            Format("set=%s seed=%u objects=%d records=%d last={uid=%" PRIu64
                   " filtered=%.9g %.9g %.9g %.9g}",
                   set.name, scene.seed, scene.objects, records, last.uid, last.filtered[0],
                   last.filtered[1], last.filtered[2], last.filtered[3]));
}

// ---- assignment solver on seeded score matrices ----

void DigestKuhnMunkres() {
    static float w[KM_DIM_MAX][KM_DIM_MAX];
    const int sizes[][2] = {{1, 1}, {3, 5}, {7, 4}, {20, 20}, {57, 83}, {100, 100}};
    Lcg rng(77);
    Fnv f;
    float total_sum = 0.0f;
    for (const auto& rc : sizes) {
        std::memset(w, 0, sizeof(w));
        for (int i = 0; i < rc[0]; ++i)
            for (int j = 0; j < rc[1]; ++j) {
                // About a third of the cells cannot pair (0 or negative), as in real frames.
                const int v = rng.Range(-500, 1000);
                w[i][j] = v / 1024.0f;
            }
        int match[KM_DIM_MAX];
        for (int& m : match) m = -1;
        const float sum = KuhnMunkresMatch(w, rc[0], rc[1], match);
        f.Float(sum);
        f.Bytes(match, sizeof(match));
        total_sum += sum;
    }
    Section("kuhn-munkres", f,
            Format("problems=%zu sum=%.9g", sizeof(sizes) / sizeof(sizes[0]), total_sum));
}

// ---- matrix arithmetic, determinant, adjugate, inverse ----

Matrix Seeded(int rows, int cols, Lcg* rng) {
    Matrix m(rows, cols, 0.0f);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m.p_mat[i][j] = rng->Range(-4000, 4000) / 256.0f;
    return m;
}

void DigestMatrix() {
    Lcg rng(5);
    Fnv f;
    float dets = 0.0f;
    for (int n = 1; n <= 6; ++n) {
        Matrix a = Seeded(n, n, &rng);
        Matrix b = Seeded(n, n, &rng);
        Matrix c = Seeded(n, n + 2, &rng);
        f.Mat(a + b);
        f.Mat(a - b);
        f.Mat(b.dot(&a));
        Matrix ct = c.T();
        f.Mat(ct);
        f.Mat(c.multi_dot(&a, &ct));
        const float d = calc_det(a, n);
        f.Float(d);
        dets += d;
        f.Mat(calc_adjoint(a));
        f.Mat(calc_inverse(a));
    }
    // A singular matrix takes the all-ones branch.
    Matrix s(3, 3, 2.0f);
    f.Mat(calc_inverse(s));
    Section("matrix", f, Format("orders=1..6 det_sum=%.9g", dets));
}

// ---- Kalman filter over a seeded trajectory ----

const int kKalmanSteps = 200;
const int kKalmanTracks = 4;

void DigestKalman() {
    Fnv f;
    Lcg rng(9);
    Matrix mean(8, 1, 0.0f);
    Matrix cov(8, 8, 0.0f);
    KalmanFilter kf;
    if (kf.MallocBuffer() != 0) {
        Fail("KalmanFilter::MallocBuffer failed");
        return;
    }
    for (int t = 0; t < kKalmanTracks; ++t) {
        float x = rng.Quarter(100, 1500), y = rng.Quarter(100, 700);
        const float w = rng.Quarter(20, 100), h = rng.Quarter(40, 200);
        const float vx = rng.Quarter(-5, 5), vy = rng.Quarter(-3, 3);
        for (int i = 0; i < 8; ++i) mean.p_mat[i][0] = 0.0f;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) cov.p_mat[i][j] = 0.0f;
        if (kf.Init(BBox{x, x + w, y, y + h, 0, 0}, &mean, &cov) != 0) Fail("KalmanFilter::Init");
        f.Mat(mean);
        f.Mat(cov);
        for (int s = 0; s < kKalmanSteps; ++s) {
            if (kf.Predict(&mean, &cov) != 0) Fail("KalmanFilter::Predict");
            f.Mat(mean);
            f.Mat(cov);
            x += vx;
            y += vy;
            const float jx = rng.Quarter(-1, 1), jy = rng.Quarter(-1, 1);
            // Every fifth step the box is missed: prediction alone.
            if (s % 5 == 4) continue;
            const BBox z{x + jx, x + jx + w, y + jy, y + jy + h, 0, 0};
            const BBox xyah = kf.ltrb2xyah(z);
            f.Bytes(&xyah, sizeof(xyah));
            if (kf.Update(z, &mean, &cov) != 0) Fail("KalmanFilter::Update");
            f.Mat(*kf.m_proj_mean);
            f.Mat(*kf.m_proj_cov);
            f.Mat(mean);
            f.Mat(cov);
        }
    }
    Section("kalman", f,
            Format("tracks=%d steps=%d mean={%.9g %.9g %.9g %.9g %.9g %.9g}", kKalmanTracks,
                   kKalmanSteps, mean.p_mat[0][0], mean.p_mat[1][0], mean.p_mat[2][0],
                   mean.p_mat[3][0], mean.p_mat[4][0], mean.p_mat[5][0]));
    kf.Deinit();
}

// ---- dump writers: file contents only (the names carry the time) ----

std::string g_tmp;
int g_dump_seq = 0;

// A fresh empty directory for one dump, ending in '/'.
std::string DumpDir() {
    const std::string dir = g_tmp + "/" + std::to_string(++g_dump_seq) + "/";
    if (mkdir(dir.c_str(), 0700) != 0) Fail("cannot create a dump directory");
    return dir;
}

// The bytes of the one file a dump left in `dir`; the file and the directory are removed.
bool TakeDump(const std::string& dir, std::vector<unsigned char>* bytes) {
    bytes->clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    int files = 0;
    std::string path;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        ++files;
        path = dir + e->d_name;
    }
    closedir(d);
    bool ok = files == 1;
    if (ok) {
        FILE* fp = std::fopen(path.c_str(), "rb");
        ok = fp != nullptr;
        int c;
        while (ok && (c = std::fgetc(fp)) != EOF) bytes->push_back(static_cast<unsigned char>(c));
        if (fp) std::fclose(fp);
    }
    if (!path.empty()) std::remove(path.c_str());
    rmdir(dir.c_str());
    return ok;
}

std::vector<unsigned char> SeededBytes(size_t n, uint32_t seed) {
    Lcg rng(seed);
    std::vector<unsigned char> v(n);
    for (unsigned char& b : v) b = static_cast<unsigned char>(rng.Next());
    return v;
}

void DigestDumps() {
    struct Bmp {
        int width, height, channel, type;
    };
    // Widths 4 to 7 cover every row padding (0 to 3 bytes); widths from 16 on go through the
    // 16-pixel vector blocks of the arm64 build for each layout, with and without a remainder.
    const Bmp bmps[] = {{4, 3, 1, 0},  {5, 2, 1, 1},  {6, 4, 3, 0},  {7, 5, 3, 1},
                        {33, 9, 1, 0}, {33, 9, 3, 0}, {33, 9, 3, 1}, {48, 4, 3, 0}};
    Fnv f;
    size_t total = 0;
    std::vector<unsigned char> file;
    for (const Bmp& b : bmps) {
        std::vector<unsigned char> img =
            SeededBytes(static_cast<size_t>(b.width) * b.height * b.channel, 1000u + b.width);
        const std::string dir = DumpDir();
        if (save_bmp_file(dir + "snap_", img.data(), b.width, b.height, b.channel, b.type) != 0 ||
            !TakeDump(dir, &file)) {
            Fail("save_bmp_file wrote no file");
            continue;
        }
        f.Int(static_cast<int32_t>(file.size()));
        f.Bytes(file.data(), file.size());
        total += file.size();
    }
    std::vector<unsigned char> raw = SeededBytes(1500, 31);
    std::string dir = DumpDir();
    if (writeFile(dir + "raw_", raw.data(), static_cast<int>(raw.size()), ".nv21") != 0 ||
        !TakeDump(dir, &file) || file != raw) {
        Fail("writeFile did not write its buffer unchanged");
    }
    f.Bytes(file.data(), file.size());
    total += file.size();
    dir = DumpDir();
    if (save_yuv_file((dir + "frame").c_str(), raw.data(), 777) != 0 || !TakeDump(dir, &file) ||
        file.size() != 777 || std::memcmp(file.data(), raw.data(), 777) != 0) {
        Fail("save_yuv_file did not write its buffer unchanged");
    }
    f.Bytes(file.data(), file.size());
    total += file.size();
    Section("dumps", f, Format("files=%zu bytes=%zu", sizeof(bmps) / sizeof(bmps[0]) + 2, total));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.txt\n", argv[0]);
        return 2;
    }
    g_out = std::fopen(argv[1], "w");
    if (g_out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    // The library logs and prints progress for every call; none of it is part of the digest.
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vqsort-digest-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_tmp = pattern;

    std::fprintf(g_out, "vqsort-digest 1\n");
    for (const SceneParams& s : kScenes) DigestScene(s);
    for (const OptionSet& o : kOptionSets)
        for (const SceneParams& s : kScenes) DigestOptions(s, o);
    DigestKuhnMunkres();
    DigestMatrix();
    DigestKalman();
    DigestDumps();
    std::fprintf(g_out, "total fnv1a64=%016" PRIx64 "\n", g_total.h);
    rmdir(g_tmp.c_str());
    if (std::fclose(g_out) != 0) return 1;
    return g_failures == 0 ? 0 : 1;
}
