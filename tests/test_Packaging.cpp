// The built shared object as a file: LOAD segments aligned for 16 KB pages, its soname, and
// an exported symbol table that is exactly the API. The library is the one this test binary
// has loaded (found with dladdr), so the same test checks the x86-64 build natively and the
// arm64 build under qemu.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "VqSORTracking.h"
#ifdef VQSORT_TRACK_BIN
#include "vqsort_mot.h"
#endif

namespace {

// Android 15+ devices may run with 16 KB pages: every LOAD segment must allow it.
const uint64_t kPageAlignMin = 16384;
const char kSoname[] = "libVqSORTtracking.so.0";

#if defined(__aarch64__)
const uint16_t kMachine = EM_AARCH64;
#elif defined(__x86_64__)
const uint16_t kMachine = EM_X86_64;
#else
const uint16_t kMachine = EM_NONE;
#endif

// The checked-in list of the exported symbols, relative to the source tree.
const char kExportList[] = "tests/packaging/exported-symbols.txt";

// A whole ELF64 little-endian file with bounds-checked access; both targets are ELF64 LE.
struct ElfFile {
    std::vector<unsigned char> bytes;
    Elf64_Ehdr eh{};
    std::string error;  // empty when the file parsed

    template <typename T>
    bool Read(uint64_t offset, T* out) const {
        if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
        std::memcpy(out, bytes.data() + offset, sizeof(T));
        return true;
    }
    std::string CString(uint64_t offset) const {
        std::string s;
        while (offset < bytes.size() && bytes[offset] != 0) s += static_cast<char>(bytes[offset++]);
        return s;
    }
    std::vector<Elf64_Phdr> ProgramHeaders() const {
        std::vector<Elf64_Phdr> out;
        for (int i = 0; i < eh.e_phnum; ++i) {
            Elf64_Phdr ph;
            if (Read(eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize, &ph))
                out.push_back(ph);
        }
        return out;
    }
    std::vector<Elf64_Shdr> Sections() const {
        std::vector<Elf64_Shdr> out;
        for (int i = 0; i < eh.e_shnum; ++i) {
            Elf64_Shdr sh;
            if (Read(eh.e_shoff + static_cast<uint64_t>(i) * eh.e_shentsize, &sh))
                out.push_back(sh);
        }
        return out;
    }
    // File offset of a virtual address, through the LOAD segment that maps it.
    bool FileOffset(uint64_t vaddr, uint64_t* offset) const {
        for (const Elf64_Phdr& ph : ProgramHeaders()) {
            if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr - ph.p_vaddr < ph.p_filesz) {
                *offset = ph.p_offset + (vaddr - ph.p_vaddr);
                return true;
            }
        }
        return false;
    }
};

ElfFile LoadElf(const std::string& path) {
    ElfFile f;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        f.error = "cannot open " + path;
        return f;
    }
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!f.Read(0, &f.eh) || std::memcmp(f.eh.e_ident, ELFMAG, SELFMAG) != 0) {
        f.error = path + " is not an ELF file";
    } else if (f.eh.e_ident[EI_CLASS] != ELFCLASS64 || f.eh.e_ident[EI_DATA] != ELFDATA2LSB) {
        f.error = path + " is not ELF64 little-endian";
    } else if (f.eh.e_phentsize != sizeof(Elf64_Phdr) ||
               (f.eh.e_shnum != 0 && f.eh.e_shentsize != sizeof(Elf64_Shdr))) {
        f.error = path + " has unexpected header entry sizes";
    }
    return f;
}

// The file this process loaded the library from.
std::string LibraryPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&VqSORTInit), &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

struct DynamicInfo {
    std::string soname;
    std::vector<std::string> needed;
};

DynamicInfo ReadDynamic(const ElfFile& f) {
    DynamicInfo out;
    std::vector<Elf64_Dyn> entries;
    uint64_t strtab_vaddr = 0;
    for (const Elf64_Phdr& ph : f.ProgramHeaders()) {
        if (ph.p_type != PT_DYNAMIC) continue;
        for (uint64_t off = ph.p_offset; off + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz;
             off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            if (!f.Read(off, &d) || d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_STRTAB) strtab_vaddr = d.d_un.d_ptr;
            entries.push_back(d);
        }
    }
    uint64_t strtab = 0;
    if (!f.FileOffset(strtab_vaddr, &strtab)) return out;
    for (const Elf64_Dyn& d : entries) {
        if (d.d_tag == DT_SONAME) out.soname = f.CString(strtab + d.d_un.d_val);
        if (d.d_tag == DT_NEEDED) out.needed.push_back(f.CString(strtab + d.d_un.d_val));
    }
    return out;
}

std::string Demangle(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return name;
    std::string out(text);
    std::free(text);
    return out;
}

struct Symbol {
    std::string raw;        // as in the symbol table
    std::string demangled;  // the same for a C name
};

// The symbols the library defines and lets other objects bind to.
std::vector<Symbol> ExportedSymbols(const ElfFile& f) {
    std::vector<Symbol> out;
    const std::vector<Elf64_Shdr> sections = f.Sections();
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size()) continue;
        const uint64_t strtab = sections[sh.sh_link].sh_offset;
        for (uint64_t off = sh.sh_offset + sizeof(Elf64_Sym);
             off + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            if (!f.Read(off, &sym)) break;
            const int bind = ELF64_ST_BIND(sym.st_info);
            const int type = ELF64_ST_TYPE(sym.st_info);
            const int vis = ELF64_ST_VISIBILITY(sym.st_other);
            if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
            if (type == STT_SECTION || type == STT_FILE) continue;
            const std::string raw = f.CString(strtab + sym.st_name);
            out.push_back(Symbol{raw, Demangle(raw)});
        }
    }
    return out;
}

std::string SourceDir() {
    if (const char* dir = std::getenv("VQSORT_SOURCE_DIR")) return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path().string();
}

// The names of kExportList: every line that is neither empty nor a # comment.
std::set<std::string> ReadExportList(std::string* error, const char* list = kExportList) {
    std::set<std::string> names;
    const std::string path = SourceDir() + "/" + list;
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return names;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') names.insert(line);
    }
    return names;
}

class BuiltLibrary : public testing::Test {
protected:
    void SetUp() override {
        path_ = LibraryPath();
        ASSERT_FALSE(path_.empty()) << "dladdr found no file for VqSORTInit";
        elf_ = LoadElf(path_);
        ASSERT_TRUE(elf_.error.empty()) << elf_.error;
    }
    std::string path_;
    ElfFile elf_;
};

TEST_F(BuiltLibrary, IsASharedObjectForThisMachine) {
    EXPECT_EQ(elf_.eh.e_type, ET_DYN) << path_;
    EXPECT_EQ(elf_.eh.e_machine, kMachine) << path_;
}

TEST_F(BuiltLibrary, EveryLoadSegmentIsAlignedFor16KPages) {
    int loads = 0;
    for (const Elf64_Phdr& ph : elf_.ProgramHeaders()) {
        if (ph.p_type != PT_LOAD) continue;
        ++loads;
        SCOPED_TRACE(testing::Message() << "LOAD at offset 0x" << std::hex << ph.p_offset);
        EXPECT_GE(ph.p_align, kPageAlignMin);
        // A loader maps a segment page by page: offset and address must agree modulo the page.
        EXPECT_EQ(ph.p_offset % kPageAlignMin, ph.p_vaddr % kPageAlignMin);
    }
    EXPECT_GE(loads, 2) << "a code and a data segment at least";
}

TEST_F(BuiltLibrary, HasTheVersionedSonameAndNeedsLiblog) {
    const DynamicInfo dyn = ReadDynamic(elf_);
    EXPECT_EQ(dyn.soname, kSoname);
    bool log = false;
    for (const std::string& n : dyn.needed) log = log || n.rfind("liblog.so", 0) == 0;
    EXPECT_TRUE(log) << "DT_NEEDED has no liblog";
}

// Hidden visibility and the version script together let through the API and nothing else:
// a helper function, a leaked std:: template copy or a member that lost VQSORT_LOCAL shows up as
// unexpected; an API function that lost VQSORT_API, or whose parameters changed, as missing.
TEST_F(BuiltLibrary, ExportsExactlyTheDeclaredApi) {
    std::string error;
    const std::set<std::string> expected = ReadExportList(&error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(expected.empty()) << kExportList << " lists nothing";
    const std::vector<Symbol> symbols = ExportedSymbols(elf_);
    ASSERT_FALSE(symbols.empty()) << "no .dynsym in " << path_;

    std::set<std::string> exported;
    for (const Symbol& sym : symbols) {
        exported.insert(sym.demangled);
        EXPECT_EQ(expected.count(sym.demangled), 1u)
            << "exported but not in " << kExportList << ": " << sym.demangled << " (" << sym.raw
            << ")";
    }
    for (const std::string& name : expected)
        EXPECT_EQ(exported.count(name), 1u)
            << "listed in " << kExportList << " but not exported: " << name;
    // The C interface keeps its plain names (C linkage), so that ctypes, cffi, JNA and the like
    // find them: a mangled copy would demangle to something else and fail above.
    EXPECT_EQ(exported.count("vqsort_create"), 1u);
}

#ifdef VQSORT_TRACK_BIN
// libVqSORTmot, beside the tracker: its C interface and nothing else (the tool's C++ code
// inside it stays private), and LOAD segments aligned as the tracker's.
TEST(BuiltMotLibrary, ExportsExactlyItsCInterface) {
    const char kMotExportList[] = "tests/packaging/exported-symbols-mot.txt";
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&vqsort_mot_version), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const ElfFile elf = LoadElf(info.dli_fname);
    ASSERT_TRUE(elf.error.empty()) << elf.error;
    std::string error;
    const std::set<std::string> expected = ReadExportList(&error, kMotExportList);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(expected.empty());
    std::set<std::string> exported;
    for (const Symbol& sym : ExportedSymbols(elf)) exported.insert(sym.raw);
    EXPECT_EQ(exported, expected) << info.dli_fname;
    for (const Elf64_Phdr& ph : elf.ProgramHeaders()) {
        if (ph.p_type == PT_LOAD) {
            EXPECT_GE(ph.p_align, kPageAlignMin);
        }
    }
}
#endif

}  // namespace
