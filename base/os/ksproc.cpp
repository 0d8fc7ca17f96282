// The running program's directory and its path without extension.
#include <climits>
#include <cstring>

#include "ksos.h"
#include "kstrace.h"

static const char KS_SRC[] = "ksproc";

namespace {

// Room for the program's path; Linux paths may be up to PATH_MAX long.
constexpr int kPathRoom = PATH_MAX;

}  // namespace

extern "C" {

KsRc KsProcQueryDir(char *buffer, int size) {
    if (!buffer || size <= 0) return KSERR_ILLEGAL_PARAMETER;
    char path[kPathRoom];
    KsRc rc = KsProcOsModuleName(path, kPathRoom);
    if (rc != KS_OK) return rc;
    // The directory part: everything before the last '/', the root kept as "/".
    char *slash = std::strrchr(path, '/');
    size_t length = 0;
    if (slash) length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= static_cast<size_t>(size)) return KS_REPORT(KSERR_BUFFER_TOO_SMALL);
    std::memcpy(buffer, path, length);
    buffer[length] = '\0';
    return KS_OK;
}

KsRc KsProcQueryModuleBase(char *buffer, int size) {
    if (!buffer || size <= 0) return KSERR_ILLEGAL_PARAMETER;
    char path[kPathRoom];
    KsRc rc = KsProcOsModuleName(path, kPathRoom);
    if (rc != KS_OK) return rc;
    // The extension starts at the last '.' of the last path component.
    char *name = std::strrchr(path, '/');
    char *dot = std::strrchr(name ? name : path, '.');
    if (dot) *dot = '\0';
    if (std::strlen(path) >= static_cast<size_t>(size)) return KSERR_BUFFER_TOO_SMALL;
    std::strcpy(buffer, path);
    return KS_OK;
}

}  // extern "C"
