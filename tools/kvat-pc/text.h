// Text the console reads and writes: splitting command lines into words, hiding key
// digits, numbers and escapes in arguments, and the shapes of `ls -l` and `hexdump -C`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvatpc {

// Splits a command line into words as a shell does: blanks separate, "..." and '...'
// group, and a backslash outside quotes takes the next character as it is.  Inside
// "..." only \" and \\ are escapes; other backslashes stay for the command (the text
// of `write` reads \n, \t and \xHH).  Throws std::invalid_argument for an open quote.
// With `keepEscapes` every backslash stays with the character after it, so that a
// command reading escapes itself sees the same text quoted or not.
std::vector<std::string> splitWords(std::string_view line, bool keepEscapes = false);

// The command line as a transcript shows it, with every secret replaced: the argument
// of the programs' secret options ("--disk_key KEY", "--password_reset_code=CODE", a
// unique prefix of their names too) and the password of "--login USER:PASSWORD" as
// whole words, quoted blanks and all; the keys of key specifications
// (hd=ALG:HEXKEY,...) and of a product table's autostart=; the values of the
// configuration file's secret settings written on the line (password=... up to the
// text's next \n); and at last, as hideKeyDigits does, any other run of hexadecimal
// digits long enough to be a key.  Keys show as "<key>", passwords and reset codes as
// "<password>".
std::string hideKeys(std::string_view line);

// Text with every run of 16 or more hexadecimal digits (as long as the shortest key)
// replaced by "<key>", wherever the run starts: for errors, which may quote a key the
// user put in a wrong place.
std::string hideKeyDigits(std::string_view text);

// "hda" for "/dev/hda" and "hda".
std::string deviceName(std::string_view device);

// words[from..] joined by `separator`.
std::string join(const std::vector<std::string>& words, std::size_t from, char separator = ' ');

// A whole number in `base` (decimal by default), nothing else.
bool parseNumber(std::string_view text, std::uint64_t& value, int base = 10);

// A byte count as dd takes it: digits with an optional binary suffix (K, M, G).
bool parseBytes(std::string_view text, std::uint64_t& value);

// \n, \t, \\ and \xHH in the text of `write` (and \", \' and "\ " as those
// characters); false for any other escape.
bool unescape(std::string_view text, std::string& out);

// "drwxr-xr-x" for a mode.
std::string modeText(std::uint32_t mode);

// "root" for uid 0, else the number; the group column names group 6 "disk".
std::string owner(std::uint32_t id);
std::string group(std::uint32_t id);

// "2024-01-01 00:00" (UTC).
std::string timeText(std::int64_t t);

// Bytes as "hexdump -C" shows them, the first at `offset`: sixteen to a line, a run
// of lines equal to the one before folded into one "*", and the offset after the
// last byte on a line of its own.
std::string hexdumpText(std::span<const std::uint8_t> bytes, std::uint64_t offset);

}  // namespace kvatpc
