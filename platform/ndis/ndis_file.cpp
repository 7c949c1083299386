// NDIS file interface: read-only files from the directory the host configures.
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "sim/machine.h"
#include "wvx/ndis_file.h"

using namespace sim::detail;

namespace {

// Serves files by reading each one whole into memory when it is opened. The handle is the address
// of the loaded object, and the map of open files both owns that object and decides whether a
// handle is valid. Mapping hands out a pointer straight into the loaded bytes, so the pointer is
// good only until the file is closed. The host must set the directory before an open can succeed,
// and can read back the names that were asked for.
struct SimFile {
    std::vector<uint8_t> bytes;
    bool mapped = false;
};

struct Files {
    std::string directory;
    std::vector<std::string> opened;
    std::map<SimFile*, std::unique_ptr<SimFile>> open;
};

Files& files() {
    // The initializer runs once, so the two hooks are registered once. The object is not deleted,
    // which keeps the pointer they capture valid; a reset empties it in place.
    static Files* f = [] {
        auto* n = new Files();
        on_reset([n] {
            n->open.clear();
            n->opened.clear();
            n->directory.clear();
        });
        on_teardown_check([n] {
            if (!n->open.empty())
                report("file-leak", std::to_string(n->open.size()) + " file(s) still open");
        });
        return n;
    }();
    return *f;
}

SimFile* as_file(NDIS_HANDLE h, const char* who) {
    auto& open = files().open;
    // The handle serves only as a search key, so a bad one is not dereferenced.
    auto it = open.find(static_cast<SimFile*>(h));
    if (it == open.end()) {
        report("file-handle", std::string(who) + " with a handle that is not open");
        return nullptr;
    }
    return it->second.get();
}

// The name as ASCII; empty when it is not a plain file name.
std::string plain_name(const NDIS_STRING* name) {
    if (name == nullptr || name->Buffer == nullptr || name->Length == 0) return {};
    std::string s;
    // Length counts bytes, not characters: with two-byte characters, a Length of 10 gives five
    // passes.
    for (USHORT i = 0; i < name->Length / sizeof(WCHAR); ++i) {
        char16_t c = name->Buffer[i];
        // Refusing separators and colons keeps the name inside the configured directory; one bad
        // character rejects the whole name.
        if (c < 0x20 || c > 0x7E || c == '/' || c == '\\' || c == ':') return {};
        s += static_cast<char>(c);
    }
    // Both consist of permitted characters but name directories, so they need a test of their own.
    if (s == "." || s == "..") return {};
    return s;
}

}  // namespace

void NdisOpenFile(NDIS_STATUS* status, NDIS_HANDLE* fileHandle, UINT* fileLength,
                  NDIS_STRING* fileName, NDIS_PHYSICAL_ADDRESS) {
    ndis_entry("NdisOpenFile");
    Files& f = files();
    *fileHandle = nullptr;
    *fileLength = 0;
    if (machine().irql != PASSIVE_LEVEL)
        report("ndis-irql", "NdisOpenFile at IRQL " + std::to_string(machine().irql));
    std::string name = plain_name(fileName);
    // Logged before the outcome is known, so failed opens appear too, and a rejected name appears
    // as an empty string.
    f.opened.push_back(name);
    if (name.empty() || f.directory.empty()) {
        *status = NDIS_STATUS_FILE_NOT_FOUND;
        return;
    }
    std::ifstream in(f.directory + "/" + name, std::ios::binary);
    if (!in) {
        *status = NDIS_STATUS_FILE_NOT_FOUND;
        return;
    }
    auto file = std::make_unique<SimFile>();
    file->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *status = NDIS_STATUS_ERROR_READING_FILE;
        return;
    }
    // The raw pointer is taken before the move below leaves file empty.
    SimFile* h = file.get();
    *fileLength = static_cast<UINT>(h->bytes.size());
    f.open[h] = std::move(file);
    *fileHandle = h;
    *status = NDIS_STATUS_SUCCESS;
}

void NdisMapFile(NDIS_STATUS* status, PVOID* mappedBuffer, NDIS_HANDLE fileHandle) {
    ndis_entry("NdisMapFile");
    *mappedBuffer = nullptr;
    SimFile* f = as_file(fileHandle, "NdisMapFile");
    if (f == nullptr) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    if (f->mapped) {
        *status = NDIS_STATUS_ALREADY_MAPPED;
        return;
    }
    // An empty vector may return null from data(). Reserving a byte gives a zero-length file a
    // non-null address without changing its size.
    if (f->bytes.empty()) f->bytes.reserve(1);
    f->mapped = true;
    *mappedBuffer = f->bytes.data();
    *status = NDIS_STATUS_SUCCESS;
}

void NdisUnmapFile(NDIS_HANDLE fileHandle) {
    ndis_entry("NdisUnmapFile");
    if (SimFile* f = as_file(fileHandle, "NdisUnmapFile")) f->mapped = false;
}

void NdisCloseFile(NDIS_HANDLE fileHandle) {
    ndis_entry("NdisCloseFile");
    SimFile* f = as_file(fileHandle, "NdisCloseFile");
    if (f == nullptr) return;
    // A file still mapped is reported and closed all the same; the erase frees its bytes, and the
    // mapped pointer dangles.
    if (f->mapped) report("file-mapped-at-close", "NdisCloseFile of a file still mapped");
    files().open.erase(f);
}

namespace sim {
void set_file_directory(const std::string& directory) { files().directory = directory; }
// Refers to the live list, which grows with later opens and is emptied by a reset.
const std::vector<std::string>& opened_files() { return files().opened; }
}  // namespace sim
