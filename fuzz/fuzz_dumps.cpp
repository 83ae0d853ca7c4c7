// save_bmp_file, writeFile and save_yuv_file with arbitrary small sizes, layouts, pointers and
// names, writing into a temporary directory. A call leaves a file exactly when it returns 0;
// the file's bytes are what the layout says (the BMP rebuilt here from its definition, a raw
// dump its buffer unchanged) and its name has the documented form.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DumpWriters.h"
#include "FuzzSupport.h"

namespace {

const char* const kTarget = "fuzz_dumps";
constexpr int kStampLength = 15;  // MMDD_HHMMSS_mmm
// Longest path, directory included, that a raw yuv dump can have; FuzzYuv cuts its expected path
// to this many characters.
constexpr size_t kYuvNameMax = 199;
// 14 bytes of file header plus the 40-byte info header that ExpectedBmp writes field by field.
constexpr int kBmpHeader = 54;

// Set once by LLVMFuzzerInitialize, without a trailing slash, so each user adds its own "/".
std::string g_dir;
// Carries on across inputs, because the library's count lasts as long as the process; resetting it
// per input would make the expected names wrong.
int g_yuv_number = 0;  // the dump number the library must have reached

// FuzzFail does not return, so code after a call may rely on the condition. Callers build the
// message even when the check passes.
void Expect(bool ok, const std::string& what) {
    if (!ok) FuzzFail(kTarget, what);
}

// Collects the names before returning, so EmptyDir never deletes entries while the directory is
// being read. A directory that cannot be opened looks empty.
std::vector<std::string> ListDir() {
    std::vector<std::string> names;
    DIR* d = opendir(g_dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

void EmptyDir() {
    for (const std::string& n : ListDir()) unlink((g_dir + "/" + n).c_str());
}

// Runs at normal exit. rmdir refuses a directory with entries, hence EmptyDir first. abort skips
// exit handlers, so a broken invariant leaves the directory and its file in place.
void RemoveDir() {
    EmptyDir();
    rmdir(g_dir.c_str());
}

// A file that cannot be opened reads as empty. The callers still notice, since each expects at
// least one byte (a BMP has its 54-byte header).
std::vector<unsigned char> ReadFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

// A file-name part from the input: safe characters, sometimes a directory that does not exist.
std::string ReadName(FuzzInput& in, size_t max_len) {
    static const char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+=,%~ ";
    const uint8_t head = in.U8();
    std::string s = (head & 0x80) ? "missing-dir/" : "";
    size_t len = head % 64;
    // Only FuzzYuv passes a limit above 64. This gives 150 to 209 characters, enough to push a
    // full path past kYuvNameMax.
    if (max_len > 64 && (head & 0x40)) len = 150 + in.U8() % 60;
    // The limit covers the random characters only, not the "missing-dir/" prefix. Head byte 0x3F
    // asks for 63 characters, which a limit of 40 cuts to 40.
    if (len > max_len) len = max_len;
    for (size_t i = 0; i < len; ++i) s += kChars[in.U8() % (sizeof(kChars) - 1)];
    return s;
}

// Checks the shape only: underscores at positions 4 and 11, digits elsewhere. "9999_999999_999"
// passes although it is no real time.
bool IsStamp(const std::string& s) {
    if (s.size() != static_cast<size_t>(kStampLength)) return false;
    for (int i = 0; i < kStampLength; ++i) {
        const bool sep = i == 4 || i == 11;
        if (sep ? s[i] != '_' : (s[i] < '0' || s[i] > '9')) return false;
    }
    return true;
}

// The one file a successful call left, checked against the name it must have.
std::string TheFile(int rc, const std::string& call) {
    const std::vector<std::string> names = ListDir();
    // Relies on the directory having been empty before the call, which the EmptyDir after each
    // call provides.
    if (rc != 0) {
        Expect(rc == -1, call + ": result " + std::to_string(rc));
        Expect(names.empty(),
               call + ": failed but left " + std::to_string(names.size()) + " file(s)");
        return "";
    }
    Expect(names.size() == 1,
           call + ": succeeded with " + std::to_string(names.size()) + " files in the directory");
    return names[0];
}

void ExpectStampedName(const std::string& file, const std::string& name, const std::string& suffix,
                       const std::string& call) {
    // The length is compared first, so the substr and compare calls behind it stay in range. Name
    // "ab" with suffix ".bmp" must give 2 + 15 + 4 = 21 characters.
    Expect(file.size() == name.size() + kStampLength + suffix.size() &&
               file.compare(0, name.size(), name) == 0 &&
               IsStamp(file.substr(name.size(), kStampLength)) &&
               file.compare(name.size() + kStampLength, std::string::npos, suffix) == 0,
           call + ": file name '" + file + "'");
}

// Lowest byte first: x = 0x0102 with 4 bytes appends 02 01 00 00.
void PutLe(std::vector<unsigned char>* v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v->push_back(static_cast<unsigned char>(x >> (8 * i)));
}

// The BMP file of an accepted call, byte by byte from the file layout.
std::vector<unsigned char> ExpectedBmp(const unsigned char* buf, int width, int height, int channel,
                                       int type) {
    // Rows must be a multiple of 4 bytes, and 3 * width + width % 4 always is: width 5 gives 15 +
    // 1 = 16.
    const int pad = width % 4;
    const int stride = 3 * width + pad;
    // Negative for a negative height. The size fields then hold the wrapped value, no rows follow,
    // and the expected file is the header alone.
    const int image = stride * height;
    std::vector<unsigned char> v;
    v.push_back('B');
    v.push_back('M');
    PutLe(&v, static_cast<uint32_t>(kBmpHeader + image), 4);
    PutLe(&v, 0, 4);
    PutLe(&v, kBmpHeader, 4);
    PutLe(&v, 40, 4);
    PutLe(&v, static_cast<uint32_t>(width), 4);
    PutLe(&v, static_cast<uint32_t>(height), 4);
    PutLe(&v, 1, 2);
    PutLe(&v, 24, 2);
    PutLe(&v, 0, 4);
    PutLe(&v, static_cast<uint32_t>(image), 4);
    for (int i = 0; i < 4; ++i) PutLe(&v, 0, 4);
    // The height is clamped because a negative one would turn into a huge size_t.
    const size_t plane = static_cast<size_t>(width) * (height > 0 ? height : 0);
    for (int i = 0; i < height; ++i) {
        // Rows are stored bottom-up: the first row in the file is the last one in the buffer.
        const size_t y = static_cast<size_t>(height - 1 - i);
        for (int x = 0; x < width; ++x) {
            const size_t at = y * width + x;
            unsigned char bgr[3];
            if (channel == 1) {
                bgr[0] = bgr[1] = bgr[2] = buf[at];
            } else if (type == 0) {
                // Type 0 holds three interleaved bytes per pixel, which the file stores in reverse
                // order.
                bgr[0] = buf[3 * at + 2];
                bgr[1] = buf[3 * at + 1];
                bgr[2] = buf[3 * at];
            } else {
                // Other types hold three whole planes one after another, so a pixel's bytes lie
                // `plane` apart.
                bgr[0] = buf[2 * plane + at];
                bgr[1] = buf[plane + at];
                bgr[2] = buf[at];
            }
            v.insert(v.end(), bgr, bgr + 3);
        }
        for (int p = 0; p < pad; ++p) v.push_back(0);
    }
    return v;
}

// Exactly the bytes a buffer of `n` must hold, so that any read past them is caught; filled
// from the input (then a pattern once the input runs out).
std::vector<unsigned char> ReadBuffer(FuzzInput& in, size_t n) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = in.Empty() ? static_cast<unsigned char>(i * 7) : in.U8();
    return b;
}

void FuzzBmp(FuzzInput& in) {
    // Width runs from -6 to 65 and height from -4 to 45, so zero and negative sizes come up as
    // well.
    const int width = static_cast<int>(in.U8() % 72) - 6;
    const int height = static_cast<int>(in.U8() % 50) - 4;
    const uint8_t c = in.U8();
    // Mostly 1 or 3; bytes from 200 on give -4 to 51, most of which must be refused. The type
    // below is drawn the same way around 0 and 1.
    const int channel = c < 100 ? 1 : (c < 200 ? 3 : static_cast<int>(c) - 204);
    const uint8_t t = in.U8();
    const int type = t < 100 ? 0 : (t < 200 ? 1 : static_cast<int>(t) - 204);
    // Shares its byte with the type, so a null buffer meets valid types too: 0x0F gives type 0,
    // 0x6F type 1.
    const bool null_buf = (t & 0x0F) == 0x0F;
    const std::string name = ReadName(in, 40);
    // Height is left out on purpose: zero or negative heights are accepted and give a header-only
    // file, as does width 0.
    const bool accepted =
        !null_buf && (channel == 1 || channel == 3) && (type == 0 || type == 1) && width >= 0;
    // At least one byte, since an empty vector's data() may be null and would pass for a null
    // buffer.
    size_t need = 1;
    if (width > 0 && height > 0)
        need = static_cast<size_t>(width) * height * (channel == 3 ? 3 : 1);
    std::vector<unsigned char> buf = ReadBuffer(in, need);
    const std::string call = "save_bmp_file(" + std::to_string(width) + "x" +
                             std::to_string(height) + ", channel " + std::to_string(channel) +
                             ", type " + std::to_string(type) + ", '" + name + "')";
    const int rc = save_bmp_file(g_dir + "/" + name, null_buf ? nullptr : buf.data(), width, height,
                                 channel, type);
    // A slash can only come from the "missing-dir/" prefix, so opening must fail even when the
    // arguments are accepted.
    const bool can_open = name.find('/') == std::string::npos;
    Expect(rc == ((accepted && can_open) ? 0 : -1), call + ": result " + std::to_string(rc));
    const std::string file = TheFile(rc, call);
    if (rc != 0) return;
    ExpectStampedName(file, name, ".bmp", call);
    Expect(ReadFile(g_dir + "/" + file) == ExpectedBmp(buf.data(), width, height, channel, type),
           call + ": file contents");
}

void FuzzWriteFile(FuzzInput& in) {
    const int len = static_cast<int>(in.U16() % 700) - 4;
    // Tied to the length: 63, 127 and so on up to 639, and also -1, whose low six bits are all
    // set.
    const bool null_data = (len & 0x3F) == 0x3F;
    const std::string name = ReadName(in, 40);
    std::string suffix = ReadName(in, 12);
    // Leaves the name alone to decide whether the file can be opened, which the expected result
    // below depends on.
    if (suffix.find('/') != std::string::npos) suffix = ".raw";
    std::vector<unsigned char> data = ReadBuffer(in, len > 0 ? static_cast<size_t>(len) : 1);
    const std::string call =
        "writeFile(len " + std::to_string(len) + ", '" + name + "', '" + suffix + "')";
    const int rc = writeFile(g_dir + "/" + name, null_data ? nullptr : data.data(), len, suffix);
    const bool ok = !null_data && len > 0 && name.find('/') == std::string::npos;
    Expect(rc == (ok ? 0 : -1), call + ": result " + std::to_string(rc));
    const std::string file = TheFile(rc, call);
    if (rc != 0) return;
    ExpectStampedName(file, name, suffix, call);
    const std::vector<unsigned char> got = ReadFile(g_dir + "/" + file);
    // The size is compared first, so memcmp never reads past the bytes that were read back.
    Expect(got.size() == static_cast<size_t>(len) &&
               std::memcmp(got.data(), data.data(), static_cast<size_t>(len)) == 0,
           call + ": file contents");
}

void FuzzYuv(FuzzInput& in) {
    const unsigned size = in.U16() % 600;
    const uint8_t flags = in.U8();
    const bool null_name = (flags & 0x0F) == 0x01;
    const bool null_buf = (flags & 0x0F) == 0x02;
    const std::string name = ReadName(in, 220);
    std::vector<unsigned char> data = ReadBuffer(in, size > 0 ? size : 1);
    const std::string prefix = g_dir + "/" + name;
    const int rc =
        save_yuv_file(null_name ? nullptr : prefix.c_str(), null_buf ? nullptr : data.data(), size);
    const bool checked = !null_name && !null_buf && size > 0;
    // Advances once the arguments are accepted, even if the file then cannot be opened, so a
    // missing directory still uses up a number.
    if (checked) ++g_yuv_number;
    const std::string call = "save_yuv_file('" + name + "', size " + std::to_string(size) + ")";
    std::string path = prefix + "_00_" + std::to_string(g_yuv_number) + ".yuv";
    // The cut may remove the number and the ".yuv" ending. With a 29-character directory, a slash
    // and a 200-character name, 169 characters of file name remain.
    if (path.size() > kYuvNameMax) path.resize(kYuvNameMax);
    const bool in_dir = path.compare(0, g_dir.size() + 1, g_dir + "/") == 0;
    const std::string expected_file = in_dir ? path.substr(g_dir.size() + 1) : "";
    const bool ok =
        checked && expected_file.find('/') == std::string::npos && !expected_file.empty();
    Expect(rc == (ok ? 0 : -1), call + ": result " + std::to_string(rc));
    const std::string file = TheFile(rc, call);
    if (rc != 0) return;
    Expect(file == expected_file, call + ": file '" + file + "', expected '" + expected_file + "'");
    const std::vector<unsigned char> got = ReadFile(g_dir + "/" + file);
    Expect(got.size() == size && std::memcmp(got.data(), data.data(), size) == 0,
           call + ": file contents");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceStdout();
    // A short directory path, so that the cut of long yuv names falls inside the file name.
    const char* base = std::getenv("TMPDIR");
    std::string dir = (base != nullptr && *base != '\0' && std::strlen(base) < 64) ? base : "/tmp";
    dir += "/vqsort-fuzz-dumps.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and g_dir can be set only afterwards.
    if (mkdtemp(&dir[0]) == nullptr) FuzzFail(kTarget, "cannot create a temporary directory");
    g_dir = dir;
    // Registered after g_dir was constructed, so the handler runs before that string is destroyed.
    std::atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // A few calls per input, the directory emptied between them.
    for (int call = 0; call < 4 && !in.Empty(); ++call) {
        switch (in.U8() % 3) {
            case 0:
                FuzzBmp(in);
                break;
            case 1:
                FuzzWriteFile(in);
                break;
            default:
                FuzzYuv(in);
                break;
        }
        // Needed after each call, failed or not, because TheFile counts whatever is in the
        // directory.
        EmptyDir();
    }
    return 0;
}
