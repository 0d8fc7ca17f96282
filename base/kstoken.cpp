// The STRTOKDATA tokenizer: cut mode writes NULs into the caller's text, copy mode hands out copies.
#include <cstring>

#include "ksascii.hpp"
#include "ksmem.h"
#include "ksstring.h"
#include "kstrace.h"

// Splits a text step by step: KsStrTokCreate records the text, each KsStrTokNext hands out one
// token and moves the cursor behind it, and KsStrTokDestroy releases the record. The text itself
// is not copied, so it must outlive the record, and without STRTOK_COPY it must be writable. The
// delimiters are passed with each call and may change between tokens.
static const char KS_SRC[] = "ksstring";

extern "C" {

KsRc KsStrTokCreate(STRTOKDATA **out, char *text, unsigned flags) {
    if (!out) {
        KS_FATAL("Pointer to pointer to STRTOKDATA is NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!text) {
        KS_FATAL("String to be tokenized is NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    auto *data = static_cast<STRTOKDATA *>(KsMemQueryTable()->allocZero(sizeof(STRTOKDATA)));
    if (!data) {
        KS_FATAL("Error allocating '%d' bytes for STRTOKDATA", static_cast<int>(sizeof(STRTOKDATA)));
        return KSERR_OUT_OF_MEMORY;
    }
    data->cursor = text;
    data->tokenCopy = nullptr;
    data->flags = flags;
    *out = data;
    return KS_OK;
}

KsRc KsStrTokNext(STRTOKDATA *data, const char *delimiters, char **token) {
    if (!data) {
        KS_FATAL("Pointer to STRTOKDATA is NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!token) return KSERR_ILLEGAL_PARAMETER;
    bool set[256] = {};
    // The NUL counts as a delimiter, so the token scan below stops at the end of the text without
    // a test of its own.
    set[0] = true;
    if (delimiters)
        for (const char *d = delimiters; *d; ++d) set[ks::UC(*d)] = true;

    char *p = data->cursor;
    // Without STRTOK_EMPTY a run of delimiters counts as one: "a,,b" gives "a" and "b". With it,
    // an empty token comes between them.
    if (!(data->flags & STRTOK_EMPTY))
        while (*p && set[ks::UC(*p)]) ++p;
    // The end is reported as KS_OK with a null token, so callers must test the token and not only
    // the code.
    if (!*p) {
        data->cursor = p;
        *token = nullptr;
        return KS_OK;
    }
    char *start = p;
    while (!set[ks::UC(*p)]) ++p;
    if (!*p) {  // the last token: it stays in the caller's text, also in copy mode
        data->cursor = p;
        *token = start;
        return KS_OK;
    }
    if (data->flags & STRTOK_COPY) {
        const KsMemTable *table = KsMemQueryTable();
        // A copied token is valid only until the next one is copied or the record is destroyed.
        if (data->tokenCopy) {
            table->free(data->tokenCopy);
            // Cleared at once, so that KsStrTokDestroy does not free it again if the allocation
            // below fails.
            data->tokenCopy = nullptr;
        }
        size_t length = static_cast<size_t>(p - start);
        char *copy = length + 1 <= UINT32_MAX ? static_cast<char *>(table->allocZero(static_cast<uint32_t>(length + 1))) : nullptr;
        if (!copy) {
            // The cursor stays at the token, so that a retry hands it out.
            KS_FATAL("Error allocating '%d' bytes for token", static_cast<int>(length + 1));
            return KSERR_OUT_OF_MEMORY;
        }
        std::memcpy(copy, start, length);
        copy[length] = '\0';
        data->tokenCopy = copy;
        *token = copy;
    } else {
        *p = '\0';
        *token = start;
    }
    // Passes just the one delimiter that ended the token; any further ones are left for the next
    // call.
    data->cursor = p + 1;
    return KS_OK;
}

// Gives the unread remainder as a pointer into the caller's text without moving the cursor.
// Delimiters not yet skipped are still in front, and after the last token it is an empty text.
KsRc KsStrTokRest(STRTOKDATA *data, char **out) {
    if (!data) {
        KS_FATAL("Pointer to STRTOKDATA is NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!out) return KSERR_ILLEGAL_PARAMETER;
    *out = data->cursor;
    return KS_OK;
}

KsRc KsStrTokDestroy(STRTOKDATA **data) {
    if (!data) {
        KS_FATAL("Pointer to pointer to STRTOKDATA is NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    if (!*data) {
        KS_FATAL("Pointer to STRTOKDATA is NULL");
        return KSERR_ILLEGAL_PARAMETER;
    }
    const KsMemTable *table = KsMemQueryTable();
    // This ends the life of the last copied token; tokens that point into the caller's text stay
    // usable.
    if ((*data)->tokenCopy) table->free((*data)->tokenCopy);
    table->free(*data);
    *data = nullptr;
    return KS_OK;
}

}  // extern "C"
