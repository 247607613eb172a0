// Configuration text reader: logical lines, words and quoted values.
#include "lib/words.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/err.h"

// Growth step and first size of the line and value buffers.
#define KZ_LINE_CHUNK 512

// The current logical line; replaced by the next call of the line reader.
static char *lineBuf = nullptr;
// The current quoted value; replaced by the next call of getNextValueQ_.
static char *valueBuf = nullptr;

static char wordBuf[KZ_MAX_WORD + 1];
static char word1Buf[KZ_MAX_WORD + 1];

static bool isBlank(int c)
{
    return isspace((unsigned char)c) != 0;
}

// One character of the stream.  Our signal handlers are installed without
// SA_RESTART, so a read may fail with EINTR: stdio then reports EOF with
// the error flag set, and the read is simply tried again.  Any other read
// error sets *readError and ends the text like an end of file.
static int readChar(FILE *fp, bool *readError)
{
    for (;;) {
        errno = 0;
        int c = getc(fp);
        if (c != EOF)
            return c;
        if (ferror(fp)) {
            if (errno == EINTR) {
                clearerr(fp);
                continue;
            }
            *readError = true;
        }
        return EOF;
    }
}

char *getNextLineD_(FILE *fp, int *lineCount, int confFormat)
{
    int ownCount = 0;
    if (!lineCount)
        lineCount = &ownCount;

    kzerrno = KZE_NO_ERR;
    free(lineBuf);
    size_t size = KZ_LINE_CHUNK;
    lineBuf = static_cast<char *>(calloc(size, 1));
    if (!lineBuf) {
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }

    size_t len = 0;
    bool inQuote = false;
    bool atEof = false;
    bool readError = false;
    for (;;) {
        // Room for one more character and the terminator is made before
        // reading it, so that a failed growth loses no input: the rest of
        // the physical line comes with the next call.
        if (len + 2 > size) {
            char *grown = static_cast<char *>(realloc(lineBuf, size + KZ_LINE_CHUNK));
            if (!grown) {
                kzerrno = KZE_NO_MEMORY;
                break;
            }
            memset(grown + size, 0, KZ_LINE_CHUNK);
            lineBuf = grown;
            size += KZ_LINE_CHUNK;
        }

        int c = readChar(fp, &readError);
        if (c == EOF) {
            atEof = true;
            break;
        }
        if (c == '\n') {
            ++*lineCount;
            break;
        }
        if (c == '"') {
            inQuote = !inQuote;
        } else if (confFormat && c == '#' && !inQuote) {
            while ((c = readChar(fp, &readError)) != EOF && c != '\n')
                ;
            if (c == '\n')
                ++*lineCount;
            else
                atEof = true;
            break;
        } else if (confFormat && c == '\\') {
            // The escaped character is stored without any special meaning;
            // an escaped newline continues the logical line.
            c = readChar(fp, &readError);
            if (c == EOF) {
                atEof = true;
                break;
            }
            if (c == '\n')
                ++*lineCount;
        }
        if (isBlank(c))
            c = ' ';
        lineBuf[len++] = static_cast<char>(c);
    }

    while (len > 0 && lineBuf[len - 1] == ' ')
        --len;
    lineBuf[len] = '\0';

    if (atEof && len == 0) {
        free(lineBuf);
        lineBuf = nullptr;
        if (readError)
            kzerrno = KZE_FILE_OP;
        return nullptr;
    }
    return lineBuf;
}

char *getNextLineC_(FILE *fp, int *lineCount, int confFormat)
{
    for (;;) {
        char *line = getNextLineD_(fp, lineCount, confFormat);
        // Trailing blanks are gone, so a line of blanks is empty here.
        if (!line || line[0] != '\0')
            return line;
    }
}

char *getNextLine_(FILE *fp, int confFormat)
{
    int lineCount = 0;
    return getNextLineC_(fp, &lineCount, confFormat);
}

// Copies the word [start, end) into a word buffer.  A word longer than the
// buffer is refused rather than cut: null with kzerrno 68, and the cursor
// stays on the word so that a caller's loop stops there.
static char *takeWord(char **cursor, char *start, char *end, char *buffer)
{
    size_t n = static_cast<size_t>(end - start);
    if (n > KZ_MAX_WORD) {
        *cursor = start;
        kzerrno = KZE_CONF_SYNTAX;
        return nullptr;
    }
    memcpy(buffer, start, n);
    buffer[n] = '\0';
    *cursor = end;
    return buffer;
}

char *getNextWord_(char **cursor)
{
    if (!cursor || !*cursor)
        return nullptr;
    char *p = *cursor;
    while (*p && isBlank(*p))
        ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char *start = p;
    while (*p && !isBlank(*p))
        ++p;
    return takeWord(cursor, start, p, wordBuf);
}

static bool isWord1Stop(char c)
{
    return c == ',' || c == '[' || c == ']';
}

char *getNextWord1_(char **cursor)
{
    if (!cursor || !*cursor)
        return nullptr;
    char *p = *cursor;
    while (*p && isBlank(*p))
        ++p;
    *cursor = p;
    if (!*p || isWord1Stop(*p))
        return nullptr;
    char *start = p;
    while (*p && !isBlank(*p) && !isWord1Stop(*p))
        ++p;
    return takeWord(cursor, start, p, word1Buf);
}

char *getNextValueQ_(char **cursor, char open, char close)
{
    kzerrno = KZE_NO_ERR;
    char *word = getNextWord_(cursor);
    if (!word)
        return nullptr;   // kzerrno 0: no more words; 68: a word too long
    if (word[0] != open)
        return word;

    const char *start = word + 1;
    if (*start == '\0') {
        start = getNextWord_(cursor);
        if (!start) {
            kzerrno = KZE_CONF_SYNTAX;
            return nullptr;
        }
    }

    free(valueBuf);
    size_t startLen = strlen(start);
    size_t size = KZ_LINE_CHUNK;
    if (startLen >= KZ_LINE_CHUNK)
        size = 2 * startLen;
    valueBuf = static_cast<char *>(malloc(size));
    if (!valueBuf) {
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    memcpy(valueBuf, start, startLen + 1);
    size_t len = startLen;

    char *end = strchr(valueBuf, close);
    if (end) {
        *end = '\0';
        return valueBuf;
    }

    for (;;) {
        word = getNextWord_(cursor);
        if (!word) {
            free(valueBuf);
            valueBuf = nullptr;
            kzerrno = KZE_CONF_SYNTAX;
            return nullptr;
        }
        if (word[0] == close && word[1] == '\0')
            return valueBuf;

        size_t wordLen = strlen(word);
        if (len + 1 + wordLen + 1 > size) {
            size_t newSize = size + wordLen + KZ_LINE_CHUNK;
            char *grown = static_cast<char *>(realloc(valueBuf, newSize));
            if (!grown) {
                // A value cut short would be taken for the whole value.
                free(valueBuf);
                valueBuf = nullptr;
                kzerrno = KZE_NO_MEMORY;
                return nullptr;
            }
            valueBuf = grown;
            size = newSize;
        }
        valueBuf[len++] = ' ';
        memcpy(valueBuf + len, word, wordLen + 1);
        end = strchr(valueBuf + len, close);
        len += wordLen;
        if (end) {
            *end = '\0';
            return valueBuf;
        }
    }
}

int stripQStr(const char *text, char *buffer)
{
    if (!text)
        return -1;
    const char *p = strchr(text, '"');
    if (!p)
        return -1;
    ++p;
    size_t out = 0;
    while (*p) {
        if (*p == '"') {
            if (p[1] != '"') {
                buffer[out] = '\0';
                return static_cast<int>(p - text + 1);
            }
            ++p;   // a doubled quote stands for one
        }
        buffer[out++] = *p++;
    }
    buffer[out] = '\0';
    return -1;
}

int addQStr(FILE *fp, const char *text)
{
    if (putc(' ', fp) == EOF || putc('"', fp) == EOF)
        return -1;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (*p == '"' && putc('"', fp) == EOF)
            return -1;
        if (putc(*p, fp) == EOF)
            return -1;
    }
    if (putc('"', fp) == EOF)
        return -1;
    return 0;
}
