// Handles share nothing: eight handles on eight threads give exactly the outputs of the same
// scenes run one after another on one thread. The dump number of save_yuv_file is the one
// process-wide state, and concurrent calls never share a number.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DumpWriters.h"
#include "SORTracker.h"
#include "VqSORTrackingAPI.h"
#include "support/Invariants.h"
#include "support/LogCapture.h"
#include "support/Scene.h"

using logcapture::ClearLog;

namespace {

constexpr int kThreads = 8;
constexpr long kFramesPerScene = 1500;

// Everything a run hands back to the host, frame by frame: the result, the count and the boxes
// in use, as raw bytes so that a single differing bit counts.
struct Transcript {
    std::vector<unsigned char> bytes;
    std::string failure;

    void Add(const void* p, size_t n) {
        const unsigned char* c = static_cast<const unsigned char*>(p);
        bytes.insert(bytes.end(), c, c + n);
    }
};

void RunScene(uint64_t seed, long frames, Transcript* out) {
    void* handle = nullptr;
    if (VqSORTInit(&handle) != 0 || handle == nullptr) {
        out->failure = "VqSORTInit failed";
        return;
    }
    SORTracker* tracker = static_cast<SORTracker*>(handle);
    scene::SceneStep step;
    BBoxes output;
    std::memset(&output, 0, sizeof(output));
    invariants::FrameSnapshot snap;
    scene::Scene scene(seed);
    for (long f = 0; f < frames && out->failure.empty(); ++f) {
        scene.Next(&step);
        if (step.reset) {
            const int rc = VqSORTReset(handle);
            out->Add(&rc, sizeof(rc));
            continue;
        }
        BBoxes* list = step.reuse_list ? &step.detections : &output;
        invariants::TakeSnapshot(&snap, tracker, &step.detections, list);
        const int rc = VqSORTProcess(handle, &step.detections, list);
        out->failure = invariants::CheckFrame(snap, tracker, &step.detections, list, rc);
        if (!out->failure.empty())
            out->failure = "frame " + std::to_string(f) + ": " + out->failure;
        out->Add(&rc, sizeof(rc));
        out->Add(&list->count, sizeof(list->count));
        if (list->count > 0) out->Add(list->boxes, sizeof(BBox) * static_cast<size_t>(list->count));
    }
    VqSORTDeinit(handle);
}

TEST(Threads, EightHandlesOnEightThreadsMatchOneThreadRunningThemInTurn) {
    scene::ScopedSilentStdout quiet;
    std::vector<Transcript> serial(kThreads);
    for (int i = 0; i < kThreads; ++i) RunScene(1000 + i, kFramesPerScene, &serial[i]);
    ClearLog();

    std::vector<Transcript> parallel(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(RunScene, 1000 + i, kFramesPerScene, &parallel[i]);
    for (std::thread& t : threads) t.join();
    ClearLog();

    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE("scene " + std::to_string(i));
        ASSERT_EQ(serial[i].failure, "");
        ASSERT_EQ(parallel[i].failure, "");
        // Scenes differ, so equal transcripts cannot come from handles that mixed their state.
        if (i > 0) {
            EXPECT_NE(serial[i].bytes, serial[0].bytes);
        }
        EXPECT_EQ(parallel[i].bytes.size(), serial[i].bytes.size());
        EXPECT_TRUE(parallel[i].bytes == serial[i].bytes);
    }
}

// A fresh directory under the system's temporary directory, removed with its files at the end.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vqthreads.XXXXXX";
        if (mkdtemp(&path_[0]) == nullptr) path_.clear();
    }
    ~TempDir() {
        for (const std::string& n : Names()) unlink((path_ + "/" + n).c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        DIR* d = path_.empty() ? nullptr : opendir(path_.c_str());
        if (d == nullptr) return names;
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }

private:
    std::string path_;
};

TEST(Threads, ConcurrentYuvDumpsNeverShareANumber) {
    constexpr int kCallsPerThread = 30;  // 8 x 30 distinct payload bytes
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::vector<int> failures(kThreads, 0);
    {
        scene::ScopedSilentStdout quiet;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &dir, &failures] {
                // Every thread writes under one name, so a shared number would make one file
                // replace another.
                const std::string name = dir.path() + "/dump";
                unsigned char payload[16];
                for (int c = 0; c < kCallsPerThread; ++c) {
                    std::memset(payload, t * kCallsPerThread + c, sizeof(payload));
                    if (save_yuv_file(name.c_str(), payload, sizeof(payload)) != 0) ++failures[t];
                }
            });
        }
        for (std::thread& th : threads) th.join();
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    std::set<int> numbers;
    std::set<int> payloads;
    for (const std::string& n : dir.Names()) {
        int number = 0;
        char tail[8] = {};
        ASSERT_EQ(std::sscanf(n.c_str(), "dump_00_%d%7s", &number, tail), 2) << n;
        EXPECT_STREQ(tail, ".yuv") << n;
        numbers.insert(number);
        FILE* f = std::fopen((dir.path() + "/" + n).c_str(), "rb");
        ASSERT_NE(f, nullptr) << n;
        unsigned char got[32];
        const size_t len = std::fread(got, 1, sizeof(got), f);
        std::fclose(f);
        ASSERT_EQ(len, 16u) << n;
        payloads.insert(got[0]);
    }
    const int total = kThreads * kCallsPerThread;
    ASSERT_EQ(static_cast<int>(numbers.size()), total);
    EXPECT_EQ(*numbers.rbegin() - *numbers.begin() + 1, total) << "numbers are not consecutive";
    EXPECT_EQ(static_cast<int>(payloads.size()), total) << "a dump was overwritten";
}

}  // namespace
