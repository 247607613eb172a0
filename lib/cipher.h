// Password cipher: DES in electronic-codebook mode under the process's
// 8-byte key, with its own padding and text form, and the terminal reader
// of a typed password.  The public calls (encryptPassQMX, decryptPassQMX,
// encryptByKey_, decryptByKey_, readPassword) are declared in lib/kz.h.
#ifndef KZ_LIB_CIPHER_H
#define KZ_LIB_CIPHER_H

#include <cstdint>

#include "lib/kz.h"

// The byte that pads the last block of a text (a text whose length is a
// multiple of 8 gets a whole block of it).
#define PASS_PAD_BYTE 0x1C
// Characters of the text form: each cipher byte becomes its low and then
// its high nibble, each added to PASS_FIRST_CHAR ("!" to "0").
#define PASS_FIRST_CHAR 33
#define PASS_LAST_CHAR (PASS_FIRST_CHAR + 15)
// Bytes a plain text may hold.
#define PASS_PLAIN_LOW 33
#define PASS_PLAIN_HIGH 127

// The key file named by QMX_PASSWORD_KEY_FILE holds exactly this many bytes.
#define PASS_KEY_LEN 8

// The sixteen 48-bit round keys of a key, in the order the rounds use them.
struct desKeySchedule {
    uint64_t roundKeys[16];
};

// The schedule of an 8-byte key (its parity bits ignored): for encryption,
// or with 'decrypt' non-zero the same keys in reverse order.
void desKeySetup(const unsigned char key[8], int decrypt, desKeySchedule *schedule);
// One 8-byte block through the cipher; 'in' and 'out' may be the same.
void desBlock(const desKeySchedule *schedule, const unsigned char in[8], unsigned char out[8]);

// Tests: forget the key, so that the next call takes the setting or the
// compiled default again.
void kzResetCipherKey(void);

#endif
