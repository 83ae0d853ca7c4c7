// The built shared object as a file: LOAD segments aligned for 16 KB pages, its soname, and
// an exported symbol table that is exactly the API. The library is the one this test binary
// has loaded (found with dladdr), so the same test checks the x86-64 build natively and the
// arm64 build under qemu.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "VqSORTracking.h"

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

// Free functions and classes of the API. A symbol outside them (a helper function, a leaked
// std:: template instance) means the hidden-visibility build lets through more than it should.
const std::set<std::string> kApiFunctions = {"VqSORTInit",    "VqSORTReset",      "VqSORTProcess",
                                             "VqSORTDeinit",  "KuhnMunkresMatch", "dfs",
                                             "calc_det",      "calc_adjoint",     "calc_inverse",
                                             "save_bmp_file", "writeFile",        "save_yuv_file"};
const std::set<std::string> kApiClasses = {"SORTracker", "Track", "Matrix", "KalmanFilter"};
// The C interface: exported under these very names (C linkage, nothing mangled), so that
// ctypes, cffi, JNA and the like find them.
const std::set<std::string> kCFunctions = {
    "vqsort_options_init", "vqsort_options_check", "vqsort_create",
    "vqsort_update",       "vqsort_reset",         "vqsort_destroy",
    "vqsort_next_uid",     "vqsort_strerror",      "vqsort_version"};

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

// "Matrix::operator=(Matrix const&)" -> "Matrix::operator="; "typeinfo for Track" -> "Track::";
// a name with a return type in front (template instances) keeps it, and so matches nothing.
std::string QualifiedName(const std::string& demangled) {
    for (const char* prefix : {"typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for "}) {
        const size_t n = std::strlen(prefix);
        if (demangled.compare(0, n, prefix) == 0) return demangled.substr(n) + "::";
    }
    size_t paren = demangled.find('(');
    if (paren == 0) paren = std::string::npos;
    return demangled.substr(0, paren);
}

std::string ClassOf(const std::string& qualified) {
    const size_t colon = qualified.rfind("::");
    return colon == std::string::npos ? "" : qualified.substr(0, colon);
}

// Declarations in the exported headers, read from the source. `exported`: every free function
// marked VQSORT_API and every out-of-line member function of a VQSORT_API class, as
// "Class::name"; `hidden`: the members marked VQSORT_LOCAL; `c_functions`: the functions
// marked VQSORT_C_API.
struct HeaderApi {
    std::set<std::string> exported;
    std::set<std::string> hidden;
    std::set<std::string> c_functions;
};

// The header without comments and preprocessor lines (the export macros' own definitions).
std::string StripComments(const std::string& text) {
    static const std::regex kComments(R"(//[^\n]*|/\*[\s\S]*?\*/)");
    std::stringstream lines(std::regex_replace(text, kComments, " "));
    std::string out, line;
    while (std::getline(lines, line)) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] != '#') out += line;
        out += '\n';
    }
    return out;
}

// The function name in a declaration: the token before its first '(' ("operator=" included).
std::string DeclaredName(const std::string& decl) {
    const size_t paren = decl.find('(');
    if (paren == std::string::npos) return "";
    size_t begin = paren;
    while (begin > 0 && std::isspace(static_cast<unsigned char>(decl[begin - 1]))) --begin;
    const size_t end = begin;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(decl[begin - 1])) ||
                         std::strchr("_~=+-*/<>![]", decl[begin - 1]) != nullptr))
        --begin;
    return decl.substr(begin, end - begin);
}

void ParseHeader(const std::string& source, HeaderApi* api) {
    const std::string text = StripComments(source);
    static const std::regex kClass(R"(\b(class|struct)\s+VQSORT_API\s+(\w+)[^;{]*\{)");
    size_t pos = 0;
    std::string outside;  // the file with the class bodies cut out
    for (std::sregex_iterator it(text.begin(), text.end(), kClass), end; it != end; ++it) {
        const size_t open = it->position(0) + it->length(0);
        outside += text.substr(pos, it->position(0) - pos);
        // The class body up to its matching brace; inline member bodies end a declaration too.
        int depth = 1;
        size_t i = open;
        std::string decls;
        for (; i < text.size() && depth > 0; ++i) {
            const char c = text[i];
            if (c == '{') {
                if (depth == 1) decls += "{}";  // an inline body: declared, but not exported
                ++depth;
            } else if (c == '}') {
                --depth;
            } else if (depth == 1) {
                decls += c;
            }
        }
        pos = i;
        const std::string cls = (*it)[2];
        std::stringstream statements(std::regex_replace(decls, std::regex(R"(\{\})"), "{};"));
        std::string decl;
        while (std::getline(statements, decl, ';')) {
            const std::string name = DeclaredName(decl);
            if (name.empty() || decl.find("{}") != std::string::npos) continue;
            if (decl.find("VQSORT_LOCAL") != std::string::npos)
                api->hidden.insert(cls + "::" + name);
            else if (!std::regex_search(decl,
                                        std::regex(R"(\b(friend|using|typedef)\b|= *delete)")))
                api->exported.insert(cls + "::" + name);
        }
    }
    outside += text.substr(std::min(pos, text.size()));
    std::stringstream statements(outside);
    std::string decl;
    while (std::getline(statements, decl, ';')) {
        const size_t c_pos = decl.find("VQSORT_C_API");
        if (c_pos != std::string::npos && decl.find('(', c_pos) != std::string::npos) {
            const std::string name = DeclaredName(decl.substr(c_pos));
            if (!name.empty()) api->c_functions.insert(name);
            continue;
        }
        const size_t api_pos = decl.find("VQSORT_API");
        if (api_pos == std::string::npos || decl.find('(', api_pos) == std::string::npos) continue;
        const std::string name = DeclaredName(decl.substr(api_pos));
        if (!name.empty()) api->exported.insert(name);
    }
}

std::string SourceDir() {
    if (const char* dir = std::getenv("VQSORT_SOURCE_DIR")) return dir;
    return std::filesystem::path(__FILE__).parent_path().parent_path().string();
}

HeaderApi ReadHeaders() {
    HeaderApi api;
    for (const auto& entry : std::filesystem::directory_iterator(SourceDir() + "/include")) {
        if (entry.path().extension() != ".h") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        ParseHeader(text.str(), &api);
    }
    return api;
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

TEST_F(BuiltLibrary, ExportsExactlyTheDeclaredApi) {
    const HeaderApi api = ReadHeaders();
    const std::vector<Symbol> symbols = ExportedSymbols(elf_);
    ASSERT_FALSE(symbols.empty()) << "no .dynsym in " << path_;

    std::set<std::string> exported;
    std::set<std::string> exported_raw;
    for (const Symbol& sym : symbols) {
        const std::string& s = sym.demangled;
        const std::string q = QualifiedName(s);
        exported.insert(q);
        exported_raw.insert(sym.raw);
        // A C name is its own symbol; a C++ declaration of the same name would be mangled.
        const bool c_api = kCFunctions.count(sym.raw) != 0;
        const bool in_api =
            c_api || kApiFunctions.count(q) != 0 || kApiClasses.count(ClassOf(q)) != 0;
        EXPECT_TRUE(in_api) << "exported but not part of the API: " << s;
        EXPECT_EQ(api.hidden.count(q), 0u) << "VQSORT_LOCAL member exported: " << s;
    }
    EXPECT_EQ(api.c_functions, kCFunctions) << "the C header declares other functions";
    for (const std::string& name : kCFunctions)
        EXPECT_EQ(exported_raw.count(name), 1u)
            << "C function not exported by its plain name: " << name;
    for (const std::string& name : api.exported)
        EXPECT_EQ(exported.count(name), 1u) << "declared but not exported: " << name;
    for (const std::string& name : kApiFunctions)
        EXPECT_EQ(exported.count(name), 1u) << "API function not exported: " << name;
    for (const std::string& cls : kApiClasses)
        EXPECT_EQ(exported.count(cls + "::" + cls), 1u) << "no constructor exported: " << cls;
}

// The header reader on a fixture that has every form the real headers use.
TEST(HeaderReader, FindsExportedAndHiddenDeclarations) {
    const std::string header = R"(
#define VQSORT_API __declspec(dllexport)
// VQSORT_API int commented_out(int);
VQSORT_API int free_fn(std::string a,
                       int* b);
VQSORT_API bool dfs2(int u, float (*w)[100], float& slack);
constexpr int LIMIT = 3;
class VQSORT_API Box {
public:
    float** p;  /* a (pointer) */
    Box(int rows, int cols);
    ~Box();
    Box operator=(Box const& other);
    int Size() const { return rows * cols; }
    bool IsReady() const;
private:
    VQSORT_LOCAL void allocate(int rows);
};
struct VQSORT_API Plain {
    int count;
};
int not_exported(int);
#define VQSORT_C_API __attribute__((visibility("default")))
typedef struct c_thing c_thing; /* opaque */
VQSORT_C_API c_thing* c_make(const int* o);
VQSORT_C_API const char* c_text(void);
)";
    HeaderApi api;
    ParseHeader(header, &api);
    EXPECT_EQ(api.exported, (std::set<std::string>{"free_fn", "dfs2", "Box::Box", "Box::~Box",
                                                   "Box::operator=", "Box::IsReady"}));
    EXPECT_EQ(api.hidden, (std::set<std::string>{"Box::allocate"}));
    EXPECT_EQ(api.c_functions, (std::set<std::string>{"c_make", "c_text"}));
}

TEST(SymbolNames, QualifiedNameAndClass) {
    struct Case {
        const char* demangled;
        const char* qualified;
        const char* cls;
    };
    const Case cases[] = {
        {"VqSORTInit(void**)", "VqSORTInit", ""},
        {"Matrix::operator=(Matrix const&)", "Matrix::operator=", "Matrix"},
        {"Track::~Track()", "Track::~Track", "Track"},
        {"SORTracker::IsReady() const", "SORTracker::IsReady", "SORTracker"},
        {"typeinfo for KalmanFilter", "KalmanFilter::", "KalmanFilter"},
        {"void std::vector<float, std::allocator<float> >::_M_realloc_insert<float>(int)",
         "void std::vector<float, std::allocator<float> >::_M_realloc_insert<float>",
         "void std::vector<float, std::allocator<float> >"},
        {"some_global", "some_global", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.demangled);
        EXPECT_EQ(QualifiedName(c.demangled), c.qualified);
        EXPECT_EQ(ClassOf(QualifiedName(c.demangled)), c.cls);
    }
    EXPECT_EQ(Demangle("_ZN6Matrix1TEv"), "Matrix::T()");
}

}  // namespace
