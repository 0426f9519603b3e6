// The one-line questions of the installation, uninstallation and restore dialogues.
#pragma once

#include <cstddef>

// Reads one answer line into `line` (at most size - 1 characters).  At the end of the
// input it ends the prompt's line, so that what is said next starts a line of its own,
// and returns false.
bool kvat_readAnswerLine(char* line, std::size_t size);

// Prints the prompt unchanged on standard output, reads one answer line of at most 9
// characters from standard input and returns its first character ('\n' for an empty
// answer, 0 at the end of the input).
char kvat_askUser(const char* prompt);
