// Version information: GetFileVersionInfoSizeA, GetFileVersionInfoA, VerQueryValueA.
//
// Win32 semantics: a program reads the version resource of an executable by path; "\\"
// gives its VS_FIXEDFILEINFO (signature 0xFEEF04BD), "\\StringFileInfo\\<lang><cp>\\Name"
// its strings, "\\VarFileInfo\\Translation" the language/code-page pair. A file without
// version information fails with ERROR_RESOURCE_TYPE_NOT_FOUND.
// Here the information is a blob that cmake/M24Version.cmake (m24_embed_version) links
// into the executable: a 16-byte magic, VS_FIXEDFILEINFO, then FileDescription and
// OriginalFilename (256 bytes each, NUL-terminated). The file is scanned for the magic
// followed by the signature; the version block returned is that blob. Strings answered:
// FileDescription, OriginalFilename, FileVersion and ProductVersion (as "a.b.c.d"); any
// language/code-page key is accepted.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace m24win::detail {
namespace {

constexpr size_t kMagicSize = 16;
constexpr size_t kStringSize = 256;

struct Blob {
    char magic[kMagicSize];
    VS_FIXEDFILEINFO fixed;
    char description[kStringSize];
    char originalFilename[kStringSize];
};

// The block handed to the program: the blob plus room for formatted strings.
struct Block {
    Blob blob;
    char fileVersion[32];
    char productVersion[32];
    DWORD translation;
};

// Built at run time so that the layer itself never carries the marker.
void Magic(char out[kMagicSize]) {
    const char* parts[] = {"\x7f" "M24", "VERS", "IONB", "LOB"};
    std::string m;
    for (const char* p : parts) m += p;
    std::memset(out, 0, kMagicSize);
    std::memcpy(out, m.data(), m.size());
}

// Finds the blob in the file. Returns an error code or ERROR_SUCCESS.
DWORD ReadBlob(const char* fileName, Blob* blob) {
    if (fileName == nullptr) return ERROR_INVALID_PARAMETER;
    std::string path = NativePath(fileName);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return PathError(path, errno);
    std::vector<char> data;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    char magic[kMagicSize];
    Magic(magic);
    const DWORD signature = 0xFEEF04BDu;
    for (size_t i = 0; i + sizeof(Blob) <= data.size(); ++i) {
        if (data[i] != magic[0] || std::memcmp(&data[i], magic, kMagicSize) != 0) continue;
        DWORD sig;
        std::memcpy(&sig, &data[i + offsetof(Blob, fixed)], sizeof sig);
        if (sig != signature) continue;
        std::memcpy(blob, &data[i], sizeof(Blob));
        blob->description[kStringSize - 1] = '\0';
        blob->originalFilename[kStringSize - 1] = '\0';
        return ERROR_SUCCESS;
    }
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

void FormatVersion(char* out, size_t size, DWORD ms, DWORD ls) {
    std::snprintf(out, size, "%u.%u.%u.%u", static_cast<unsigned>(ms >> 16), static_cast<unsigned>(ms & 0xFFFF),
                  static_cast<unsigned>(ls >> 16), static_cast<unsigned>(ls & 0xFFFF));
}

bool EqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

}  // namespace
}  // namespace m24win::detail

using namespace m24win::detail;

extern "C" {

DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle) {
    if (handle != nullptr) *handle = 0;
    Blob blob;
    DWORD err = ReadBlob(fileName, &blob);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return 0;
    }
    return sizeof(Block);
}

BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD, DWORD length, LPVOID data) {
    if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    Block block;
    std::memset(&block, 0, sizeof block);
    DWORD err = ReadBlob(fileName, &block.blob);
    if (err != ERROR_SUCCESS) return Fail(err);
    const VS_FIXEDFILEINFO& f = block.blob.fixed;
    FormatVersion(block.fileVersion, sizeof block.fileVersion, f.dwFileVersionMS, f.dwFileVersionLS);
    FormatVersion(block.productVersion, sizeof block.productVersion, f.dwProductVersionMS, f.dwProductVersionLS);
    block.translation = 0x04B00409u;  // language 0x0409, code page 1200
    if (length < sizeof(Block)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(data, &block, sizeof block);
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID data, LPCSTR subBlock, LPVOID* buffer, UINT* length) {
    if (data == nullptr || subBlock == nullptr || buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const Block* block = static_cast<const Block*>(data);
    char magic[kMagicSize];
    Magic(magic);
    if (std::memcmp(block->blob.magic, magic, kMagicSize) != 0) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND);
    auto answer = [&](const void* p, UINT len) {
        *buffer = const_cast<void*>(p);
        if (length != nullptr) *length = len;
        return TRUE;
    };
    std::string path = NativePath(subBlock);  // accept '/' and '\' alike
    if (path == "/" || path.empty()) return answer(&block->blob.fixed, sizeof(VS_FIXEDFILEINFO));
    if (EqualNoCase(path.c_str(), "/VarFileInfo/Translation")) return answer(&block->translation, sizeof(DWORD));
    static const char kPrefix[] = "/stringfileinfo/";
    const size_t prefix = sizeof kPrefix - 1;
    if (path.size() > prefix + 9 && EqualNoCase(path.substr(0, prefix).c_str(), kPrefix) && path[prefix + 8] == '/') {
        std::string name = path.substr(prefix + 9);
        const char* value = nullptr;
        if (EqualNoCase(name.c_str(), "FileDescription")) value = block->blob.description;
        else if (EqualNoCase(name.c_str(), "OriginalFilename")) value = block->blob.originalFilename;
        else if (EqualNoCase(name.c_str(), "FileVersion")) value = block->fileVersion;
        else if (EqualNoCase(name.c_str(), "ProductVersion")) value = block->productVersion;
        if (value != nullptr) return answer(value, static_cast<UINT>(std::strlen(value) + 1));
    }
    *buffer = nullptr;
    if (length != nullptr) *length = 0;
    return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
}

}  // extern "C"
