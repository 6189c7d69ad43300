/* vfwprintf for the static daemon on musl, over the project's vfprintf, in
 * place of musl's wide printf core (about 5.5 KB with what only it uses).
 *
 * The wide format is put in its multibyte form and handed to vfprintf with
 * the arguments, onto the same stream. musl's wide streams (vswprintf's and
 * open_wmemstream's) take bytes and turn them into wide characters, as
 * musl's own fputwc puts a wide character into such a stream as its bytes,
 * so the stream receives what the wide printf would have put there. In the
 * C locale, where each character is one byte (the daemon never sets
 * another), the conversions mean the same in both printfs: %s and %c take
 * bytes, %ls and %lc wide characters, and the count, %n and the precision
 * of %s count characters either way. In another locale the precision of %s
 * and the counts would be in bytes.
 *
 * A format with a character that has no multibyte form fails with EILSEQ.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#ifndef VESK_VFWPRINTF_NAME
#define VESK_VFWPRINTF_NAME vfwprintf
#endif
#ifndef VESK_VFPRINTF_NAME
#define VESK_VFPRINTF_NAME vfprintf
#endif

int VESK_VFPRINTF_NAME(FILE *restrict stream, const char *restrict format, va_list ap);

int VESK_VFWPRINTF_NAME(FILE *restrict stream, const wchar_t *restrict format, va_list ap) {
    mbstate_t state;
    memset(&state, 0, sizeof state);
    const wchar_t *rest = format;
    size_t length = wcsrtombs(NULL, &rest, 0, &state);
    if (length == (size_t)-1) return -1;  /* EILSEQ */
    /* The daemon's formats fit on the stack; a longer one goes to the heap. */
    char small[256];
    char *narrow = length < sizeof small ? small : malloc(length + 1);
    if (narrow == NULL) return -1;
    rest = format;
    memset(&state, 0, sizeof state);
    wcsrtombs(narrow, &rest, length + 1, &state);
    fwide(stream, 1);
    va_list args;
    va_copy(args, ap);
    int written = VESK_VFPRINTF_NAME(stream, narrow, args);
    va_end(args);
    if (narrow != small) free(narrow);
    return written;
}
