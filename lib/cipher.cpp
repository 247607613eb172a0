// Password cipher and the terminal password reader.
#include "lib/cipher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/err.h"
#include "lib/i18n.h"
#include "lib/initenv.h"
#include "lib/syslog.h"

// ---------------------------------------------------------------------------
// DES, from the tables of the standard.  Bits are numbered from 1, the
// most significant bit of a block first.

static const uint8_t initialPerm[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

static const uint8_t finalPerm[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25,
};

static const uint8_t expansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
};

static const uint8_t roundPerm[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

static const uint8_t keyPerm1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

static const uint8_t keyPerm2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

static const uint8_t keyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-boxes: row (outer bits of the 6-bit group) by column (inner 4 bits).
static const uint8_t sBoxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// The output bits of an n-bit value taken through a table of bit numbers.
static uint64_t permute(uint64_t in, int inBits, const uint8_t *table, int outBits)
{
    uint64_t out = 0;
    for (int i = 0; i < outBits; ++i)
        out = (out << 1) | ((in >> (inBits - table[i])) & 1);
    return out;
}

// The S-boxes and the round's permutation combined: entry [box][group] is
// the box's 4 output bits for the 6-bit group, in place and permuted, so
// that a round ORs eight look-ups.
struct spTables {
    uint32_t entry[8][64];
    spTables()
    {
        for (int box = 0; box < 8; ++box)
            for (int group = 0; group < 64; ++group) {
                int row = ((group >> 4) & 2) | (group & 1);
                int column = (group >> 1) & 15;
                uint64_t out = static_cast<uint64_t>(sBoxes[box][row][column]) << (28 - 4 * box);
                entry[box][group] = static_cast<uint32_t>(permute(out, 32, roundPerm, 32));
            }
    }
};
static const spTables sp;

static uint32_t roundFunction(uint32_t right, uint64_t roundKey)
{
    uint64_t mixed = permute(right, 32, expansion, 48) ^ roundKey;
    uint32_t out = 0;
    for (int box = 0; box < 8; ++box)
        out |= sp.entry[box][(mixed >> (42 - 6 * box)) & 63];
    return out;
}

static uint64_t loadBlock(const unsigned char bytes[8])
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

static void storeBlock(uint64_t value, unsigned char bytes[8])
{
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

void desKeySetup(const unsigned char key[8], int decrypt, desKeySchedule *schedule)
{
    uint64_t cd = permute(loadBlock(key), 64, keyPerm1, 56);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        int shift = keyShifts[round];
        c = ((c << shift) | (c >> (28 - shift))) & 0x0FFFFFFF;
        d = ((d << shift) | (d >> (28 - shift))) & 0x0FFFFFFF;
        uint64_t roundKey = permute((static_cast<uint64_t>(c) << 28) | d, 56, keyPerm2, 48);
        schedule->roundKeys[decrypt ? 15 - round : round] = roundKey;
    }
}

void desBlock(const desKeySchedule *schedule, const unsigned char in[8], unsigned char out[8])
{
    uint64_t block = permute(loadBlock(in), 64, initialPerm, 64);
    uint32_t left = static_cast<uint32_t>(block >> 32);
    uint32_t right = static_cast<uint32_t>(block);
    for (int round = 0; round < 16; ++round) {
        uint32_t next = left ^ roundFunction(right, schedule->roundKeys[round]);
        left = right;
        right = next;
    }
    // The halves leave the last round swapped.
    block = (static_cast<uint64_t>(right) << 32) | left;
    storeBlock(permute(block, 64, finalPerm, 64), out);
}

// ---------------------------------------------------------------------------
// The key.

// Used when qmx.conf names no key file.  Every deployment sets its own key
// file (see the README): this value is in the source for anyone to read.
static const unsigned char kCompiledKey[PASS_KEY_LEN] = {0x5a, 0x3c, 0x96, 0x0f, 0xe1, 0x7b, 0x24, 0xc8};

static unsigned char cipherKey[PASS_KEY_LEN];
static bool keyKnown = false;   // cipherKey holds the key of this process

void kzResetCipherKey(void)
{
    memset(cipherKey, 0, sizeof cipherKey);
    keyKnown = false;
}

// Reads the key file: a regular file of exactly PASS_KEY_LEN bytes, owned
// by the super-user and readable by its owner only, as the sudoers file is.
// Anything else is refused with a log line: enciphering under another key
// than the deployment's would give texts no other host reads.
static bool readKeyFile(const char *fname, const char *path, unsigned char key[PASS_KEY_LEN])
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 21, I18N_CANNOT_OPEN), fname, path);
        kzerrno = KZE_FILE_OP;
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) < 0) {
        kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 6, I18N_FUNC_S_FAIL_M), fname, "fstat", path);
        kzerrno = KZE_FILE_OP;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        kz_syslog(LOG_ERR, "%s: key file %s must be a file owned by root and readable by its owner only; refused",
                  fname, path);
        kzerrno = KZE_BAD_ENV;
    } else {
        unsigned char bytes[PASS_KEY_LEN + 1];
        ssize_t got;
        do
            got = read(fd, bytes, sizeof bytes);
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            kz_syslog(LOG_ERR, I18N(KZ_NL_SETN_SHARED, 6, I18N_FUNC_S_FAIL_M), fname, "read", path);
            kzerrno = KZE_FILE_OP;
        } else if (got != PASS_KEY_LEN || st.st_size != PASS_KEY_LEN) {
            kz_syslog(LOG_ERR, "%s: key file %s must hold exactly %d bytes; refused", fname, path, PASS_KEY_LEN);
            kzerrno = KZE_BAD_ENV;
        } else {
            memcpy(key, bytes, PASS_KEY_LEN);
            ok = true;
        }
        memset(bytes, 0, sizeof bytes);
    }
    close(fd);
    return ok;
}

// The key of this process: the one a ByKey_ call set, else the key file
// that QMX_PASSWORD_KEY_FILE of qmx.conf (or the environment) names, read
// once, else the compiled default.  false (logged) when the setting names
// a file that is refused; it is tried again by the next call.
static bool currentKey(const char *fname)
{
    if (keyKnown)
        return true;
    // Without a readable qmx.conf there is no setting: its failure is not
    // the cipher's.
    int savedErrno = kzerrno;
    initenv_(nullptr, nullptr);
    kzerrno = savedErrno;
    const char *path = genParams_[GP_QMX_PASSWORD_KEY_FILE].value;
    if (path) {
        if (!readKeyFile(fname, path, cipherKey))
            return false;
    } else {
        memcpy(cipherKey, kCompiledKey, PASS_KEY_LEN);
    }
    keyKnown = true;
    return true;
}

static void setKey(const char *key)
{
    memset(cipherKey, 0, sizeof cipherKey);
    for (int i = 0; i < PASS_KEY_LEN && key[i]; ++i)
        cipherKey[i] = static_cast<unsigned char>(key[i]);
    keyKnown = true;
}

// ---------------------------------------------------------------------------
// Texts.

static char *encipher(const char *fname, const char *text)
{
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    for (size_t i = 0; i < len; ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < PASS_PLAIN_LOW || byte > PASS_PLAIN_HIGH)
            return nullptr;
    }
    size_t blocks = len / 8 + 1;
    char *out = static_cast<char *>(malloc(16 * blocks + 1));
    if (!out) {
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    if (!currentKey(fname)) {
        free(out);
        return nullptr;
    }
    desKeySchedule schedule;
    desKeySetup(cipherKey, 0, &schedule);
    char *p = out;
    for (size_t b = 0; b < blocks; ++b) {
        unsigned char block[8];
        for (size_t i = 0; i < 8; ++i) {
            size_t at = 8 * b + i;
            block[i] = at < len ? static_cast<unsigned char>(text[at]) : PASS_PAD_BYTE;
        }
        desBlock(&schedule, block, block);
        for (unsigned char byte : block) {
            *p++ = static_cast<char>((byte & 0x0F) + PASS_FIRST_CHAR);
            *p++ = static_cast<char>((byte >> 4) + PASS_FIRST_CHAR);
        }
    }
    *p = '\0';
    memset(&schedule, 0, sizeof schedule);
    return out;
}

static char *decipher(const char *fname, const char *text)
{
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    if (len == 0 || len % 16 != 0)
        return nullptr;
    // A character outside the text form is no cipher text: it would give
    // a nibble outside 0 to 15 and blocks that were never enciphered.
    for (size_t i = 0; i < len; ++i)
        if (text[i] < PASS_FIRST_CHAR || text[i] > PASS_LAST_CHAR)
            return nullptr;
    char *out = static_cast<char *>(malloc(len / 2 + 1));
    if (!out) {
        kzerrno = KZE_NO_MEMORY;
        return nullptr;
    }
    if (!currentKey(fname)) {
        free(out);
        return nullptr;
    }
    desKeySchedule schedule;
    desKeySetup(cipherKey, 1, &schedule);
    unsigned char *p = reinterpret_cast<unsigned char *>(out);
    for (size_t at = 0; at < len; at += 16) {
        unsigned char block[8];
        for (size_t i = 0; i < 8; ++i)
            block[i] = static_cast<unsigned char>((text[at + 2 * i] - PASS_FIRST_CHAR) |
                                                  ((text[at + 2 * i + 1] - PASS_FIRST_CHAR) << 4));
        desBlock(&schedule, block, p);
        p += 8;
    }
    *p = '\0';
    memset(&schedule, 0, sizeof schedule);
    char *pad = strchr(out, PASS_PAD_BYTE);
    if (pad)
        *pad = '\0';
    return out;
}

char *encryptPassQMX(const char *text)
{
    return encipher("encryptPassQMX", text);
}

char *decryptPassQMX(const char *text)
{
    return decipher("decryptPassQMX", text);
}

char *encryptByKey_(const char *key, const char *text)
{
    if (key)
        setKey(key);
    return encipher("encryptByKey_", text);
}

char *decryptByKey_(const char *key, const char *text)
{
    if (key)
        setKey(key);
    return decipher("decryptByKey_", text);
}

// ---------------------------------------------------------------------------
// Reading a password at the terminal.

// Termination signals that come while echo is off: the handler notes the
// signal, the wait for input returns, and the settings are restored
// before the signal takes its course.
static const int kPasswordSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
#define PASSWORD_SIGNALS (sizeof kPasswordSignals / sizeof kPasswordSignals[0])
static volatile sig_atomic_t passwordSignal = 0;

static void notePasswordSignal(int sig)
{
    passwordSignal = sig;
}

// Reads one word into the buffer: leading blanks skipped, the word up to
// the next white space, the rest of the line read and dropped (so that no
// part of a password is left to be read, and echoed, later).  A word
// longer than the buffer is refused, not cut.  The signals are blocked
// except while waiting in ppoll, so that one that comes is never missed
// between a test and the wait.  0, or a kzerrno.
static int readWord(char *buffer, size_t size, const sigset_t *waitMask)
{
    size_t len = 0;
    bool wordEnded = false, tooLong = false, gotAny = false;
    int result = KZE_NO_ERR;
    for (;;) {
        if (passwordSignal) {
            errno = EINTR;
            result = KZE_SYSCALL;
            break;
        }
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (ppoll(&input, 1, nullptr, waitMask) < 0) {
            if (errno == EINTR)
                continue;
            result = KZE_SYSCALL;
            break;
        }
        char c;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            result = KZE_SYSCALL;
            break;
        }
        if (got == 0) {
            if (!gotAny)
                result = KZE_EOF;
            break;
        }
        gotAny = true;
        if (c == '\n' || c == '\r')
            break;
        if (c == ' ' || c == '\t') {
            wordEnded = wordEnded || len > 0 || tooLong;
            continue;
        }
        if (wordEnded || tooLong)
            continue;
        if (len + 1 >= size)
            tooLong = true;
        else
            buffer[len++] = c;
    }
    if (tooLong && result == KZE_NO_ERR)
        result = KZE_BAD_ARGUMENT;
    if (result != KZE_NO_ERR)
        len = 0;
    memset(buffer + len, 0, size - len);   // no part of a refused word stays
    return result;
}

int readPassword(char *buffer, size_t size)
{
    if (!buffer || size == 0) {
        kzerrno = KZE_BAD_ARGUMENT;
        return -1;
    }
    buffer[0] = '\0';
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) < 0) {
        kzerrno = KZE_SYSCALL;
        return -1;
    }

    // Signals the program ignores stay ignored; the others are caught for
    // the time of the read.
    sigset_t block, waitMask;
    sigemptyset(&block);
    struct sigaction previous[PASSWORD_SIGNALS];
    bool caught[PASSWORD_SIGNALS] = {};
    passwordSignal = 0;
    for (size_t i = 0; i < PASSWORD_SIGNALS; ++i) {
        if (sigaction(kPasswordSignals[i], nullptr, &previous[i]) < 0 || previous[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction note;
        memset(&note, 0, sizeof note);
        note.sa_handler = notePasswordSignal;
        sigfillset(&note.sa_mask);
        caught[i] = sigaction(kPasswordSignals[i], &note, nullptr) == 0;
        sigaddset(&block, kPasswordSignals[i]);
    }
    sigprocmask(SIG_BLOCK, &block, &waitMask);

    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    int result = KZE_SYSCALL;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) {
        result = readWord(buffer, size, &waitMask);
        int savedErrno = errno;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &saved) < 0)
            result = KZE_SYSCALL;
        else
            errno = savedErrno;
    }

    int sig = passwordSignal;
    for (size_t i = 0; i < PASSWORD_SIGNALS; ++i)
        if (caught[i])
            sigaction(kPasswordSignals[i], &previous[i], nullptr);
    if (sig) {
        // The settings are back: the signal, still blocked, is raised
        // again and does what the program asked for (by default, end it)
        // when the old mask comes back.
        raise(sig);
    }
    int savedErrno = errno;
    sigprocmask(SIG_SETMASK, &waitMask, nullptr);
    errno = savedErrno;
    if (result != KZE_NO_ERR) {
        kzerrno = result;
        return -1;
    }
    return 0;
}
