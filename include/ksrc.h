/* Result codes of the base library, the streams, the image library and the modules. */
#ifndef KSRC_H
#define KSRC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One 32-bit status type serves the libraries and the module status codes (0x1001 ...). */
typedef uint32_t KsRc;

/* Success is zero, so a plain non-zero test catches module codes from 0x1001 too. The type is
   unsigned, so rc < 0 never holds. */
#define KS_OK                     0u
#define KSERR_ERROR               1u
/* Operating-system codes are numbered differently: there 2 stands for ENOENT. Convert them with
   KsOsErrorToRc or KsOsErrnoToRc before comparing with this list. */
#define KSERR_ILLEGAL_PARAMETER   2u
#define KSERR_ILLEGAL_HANDLE      3u
#define KSERR_ILLEGAL_FORMAT      4u
#define KSERR_PARAMETER_MISMATCH  5u
#define KSERR_OUT_OF_RESOURCES    6u
#define KSERR_OUT_OF_RANGE        7u
#define KSERR_NOT_FOUND           8u
#define KSERR_NOT_SUPPORTED       9u
#define KSERR_BUSY               10u
#define KSERR_FILE_OPEN          11u
#define KSERR_FILE_READ          12u
#define KSERR_FILE_WRITE         13u
#define KSERR_DISK_FULL          14u
#define KSERR_EXISTS             15u
#define KSERR_ILLEGAL_USAGE      16u
#define KSERR_INTERRUPTED        17u
#define KSERR_TIMEOUT            18u
#define KSERR_OWNER_DIED         19u
#define KSERR_CANCELED           20u
#define KSERR_FILE_CLOSE         21u
#define KSERR_NOT_IMPLEMENTED    22u
#define KSERR_FIREWALL           23u
#define KSERR_FILE_INFO          24u
#define KSERR_ACCESS             25u
#define KSERR_FILE_ERASE         26u
#define KSERR_FILE_COPY          27u
#define KSERR_MQUEUE_BUSY        28u
#define KSERR_DIRSEARCH_ALLOC    29u
#define KSERR_DIRSEARCH_OPEN     30u
#define KSERR_DIRSEARCH_NEXT     31u
#define KSERR_NOT_INITIALIZED    32u
#define KSERR_IGNORED            33u
#define KSERR_ENUM_NOMOREDATA    34u
#define KSERR_FILE_LOCKED        35u
#define KSERR_DRIVE_LOCKED       36u
#define KSERR_SYNTAX             37u
#define KSERR_NOT_COMPLETE       38u
#define KSERR_FILE_CREATE        39u
#define KSERR_NO_MORE_DATA       40u
#define KSERR_NESTING            41u
#define KSERR_FILE_SHARING       42u
#define KSERR_ARRAY_OVERFLOW     43u
#define KSERR_OUT_OF_MEMORY      44u
#define KSERR_TYPE_MISMATCH      45u
#define KSERR_ILLEGAL_FUNCTION   46u
#define KSERR_HANDLE_BUSY        47u
#define KSERR_OBJECT_TOOLARGE    48u
/* KsFsysSearchPath returns 49 beside its plain 1 and 0, so compare its result with 1; a non-zero
   test would also accept a name that did not fit. */
#define KSERR_BUFFER_TOO_SMALL   49u
#define KSERR_EMPTY_DOC          50u
#define KSERR_PROPERTY_NOT_SET   51u
/* Highest code of this block, far below 0x1001, so the module codes can share the type without a
   clash. KsRcString gives the unknown text above 52, so a new code 53 needs a change there as
   well. */
#define KSERR_DEFAULTS_USED      52u

/* The fixed text of a code; "KSERR...UNKNOWN..." for every value above 52. Never NULL. */
const char *KsRcString(KsRc rc);

#ifdef __cplusplus
}
#endif
#endif
