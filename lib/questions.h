// The one-line questions of the uninstallation and restore dialogues.
#pragma once

// Prints the prompt unchanged on standard output, reads one answer line of at most 9
// characters from standard input and returns its first character ('\n' for an empty
// answer, 0 at the end of the input).
char kvat_askUser(const char* prompt);
