// writeFile and save_yuv_file: a memory buffer written to disk unchanged, no header.
#include "DumpWriters.h"

#include <atomic>
#include <cstdio>

#include "TimeStamp.h"

// save_yuv_file names hold at most this many characters; longer ones are cut.
static const size_t kYuvNameMax = 199;

// The running number of save_yuv_file, shared by all names for the life of the process.
// Atomic so that concurrent dumps never share a number.
static std::atomic<int> g_yuv_dump_number{0};

int writeFile(std::string prefix, void* data, int len, std::string suffix) {
    if (data == nullptr || len <= 0) {
        std::printf("%s %d : input parm error!\n", "writeFile", __LINE__);
        return -1;
    }
    const std::string path = prefix + dump_time_stamp() + suffix;
    std::printf("save path: %s\n", path.c_str());
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) {
        std::printf("%s %d : Write %s Failed!\n", "writeFile", __LINE__, path.c_str());
        return -1;
    }
    if (std::fwrite(data, static_cast<size_t>(len), 1, fp) != 1) {
        std::fclose(fp);
        std::printf("%s %d : Write %s Incomplete!\n", "writeFile", __LINE__, path.c_str());
        return -1;
    }
    // Buffered bytes that cannot reach the disk show up only here.
    if (std::fclose(fp) != 0) {
        std::printf("%s %d : Close %s Failed!\n", "writeFile", __LINE__, path.c_str());
        return -1;
    }
    std::printf("save file: %s success!\n", path.c_str());
    return 0;
}

// "<name>_00_<number>.yuv", cut to kYuvNameMax characters.
static std::string yuv_dump_name(const char* name, int number) {
    static const char* const kFormat = "%s_00_%d.yuv";
    const int n = std::snprintf(nullptr, 0, kFormat, name, number);
    if (n <= 0) return std::string();  // fopen("") then fails and reports it
    std::string path(static_cast<size_t>(n), '\0');
    std::snprintf(&path[0], path.size() + 1, kFormat, name, number);
    if (path.size() > kYuvNameMax) path.resize(kYuvNameMax);
    return path;
}

int save_yuv_file(const char* name, const unsigned char* buffer, unsigned int size) {
    if (name == nullptr || buffer == nullptr || size == 0) {
        std::printf("%s() Bad Parameter! n=%p b=%p s=%d.\n", "save_yuv_file",
                    static_cast<const void*>(name), static_cast<const void*>(buffer),
                    static_cast<int>(size));
        return -1;
    }
    const int number = g_yuv_dump_number.fetch_add(1) + 1;
    const std::string path = yuv_dump_name(name, number);
    FILE* fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr) {
        std::printf("%s() Can't Open file: %s.\n", "save_yuv_file", path.c_str());
        return -1;
    }
    const size_t written = std::fwrite(buffer, 1, size, fp);
    if (written != size) {
        std::printf("%s() write buffer failed: size=%d, real=%d", "save_yuv_file",
                    static_cast<int>(size), static_cast<int>(written));
        std::fclose(fp);
        return -1;
    }
    if (std::fclose(fp) != 0) {
        std::printf("%s() close file failed: %s.\n", "save_yuv_file", path.c_str());
        return -1;
    }
    std::printf("%s() write buffer success: %s.\n", "save_yuv_file", path.c_str());
    return 0;
}
