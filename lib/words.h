// Configuration text reader: logical lines, words and quoted values.
#ifndef KZ_LIB_WORDS_H
#define KZ_LIB_WORDS_H

#include <cstdio>

// Largest word of getNextWord_ and getNextWord1_, terminator excluded.
// A longer word is refused: null with kzerrno 68, the cursor left on it.
#define KZ_MAX_WORD 2047

// Next logical line (comments, escapes and continuations active with
// confFormat 1), valid until the next call; null at end of file (kzerrno
// 0), when memory runs out (23) or on a read error (69).  *lineCount grows
// by one for every newline consumed.
char *getNextLineD_(FILE *fp, int *lineCount, int confFormat);
// As getNextLineD_, skipping lines that hold only blanks.
char *getNextLineC_(FILE *fp, int *lineCount, int confFormat);
char *getNextLine_(FILE *fp, int confFormat);
char *getNextWord_(char **cursor);
// As getNextWord_, but ',', '[' and ']' also end a word.
char *getNextWord1_(char **cursor);
// A plain word, or the words from 'open' to 'close' joined by single
// blanks; null when no word is left (kzerrno 0), when 'close' never comes
// (68) or when memory runs out (23).
char *getNextValueQ_(char **cursor, char open, char close);
// Copies the first double-quoted part of 'text' into 'buffer' (which must
// hold strlen(text) + 1 bytes), "" standing for one quote; returns the
// length of text up to and including the closing quote, or -1.
int stripQStr(const char *text, char *buffer);
// Writes a blank and the text double-quoted, its quotes doubled; 0 or -1.
int addQStr(FILE *fp, const char *text);

#endif
