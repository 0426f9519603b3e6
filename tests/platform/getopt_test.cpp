// The per-process getopt_long against the C library's own, on the host: for each command
// line both parse the same option tables, and the options returned, their arguments, the
// long-option indexes, the messages, the final optind and the permuted argument vector
// must agree.
#include <getopt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sys/getopt.h"

namespace {

namespace sys = kvat::sys;

// getopt writes 7 here through the flagged entry's flag pointer. Both parsers write it, so its
// value is checked only after all lines.
int flagTarget = 0;

// Command options share values as the management program's entries do, so that
// prefixes of equivalent entries are unique.
const option kGlibcLong[] = {
    {"floppy_encrypted", no_argument, nullptr, 4},
    {"floppy_crypt", no_argument, nullptr, 4},
    {"floppy_plain", no_argument, nullptr, 5},
    {"floppy_device", required_argument, nullptr, 100},
    {"status", optional_argument, nullptr, 6},
    {"install", no_argument, nullptr, 'i'},
    {"install_device", required_argument, nullptr, 101},
    {"installation_device", required_argument, nullptr, 101},
    {"key_backup_file", required_argument, nullptr, 102},
    {"key_backup_file", required_argument, nullptr, 102},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"single", optional_argument, nullptr, 103},
    {"flagged", no_argument, &flagTarget, 7},
    {nullptr, 0, nullptr, 0},
};

// Copies the C library table field by field, including the terminating entry, so both parsers see
// identical entries in the same order.
std::vector<sys::LongOption> ourLong() {
  std::vector<sys::LongOption> table;
  for (const option& o : kGlibcLong) table.push_back({o.name, o.has_arg, o.flag, o.val});
  return table;
}

// f and t require an argument; h, i, d, v, V and u take none.
constexpr const char* kShort = "hidvVf:t:u";

struct Parse {
  std::vector<std::string> events;  // "value/optarg/index" per call
  std::string messages;
  int optind = 0;
  std::vector<std::string> argv;  // after permutation
};

// Runs `next` until it returns -1 with standard error collected.
template <class Next>
Parse collect(std::vector<std::string> args, Next next, int& optindOut) {
  // argv holds pointers into this copy's strings and ends in null, as getopt expects. Permutation
  // reorders these pointers, not the strings.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* buffer = nullptr;
  std::size_t size = 0;
  // Standard error is swapped for a memory stream so the diagnostics can be compared as text. The
  // original stream is restored before fclose.
  std::FILE* memory = open_memstream(&buffer, &size);
  std::FILE* saved = stderr;
  stderr = memory;
  Parse parse;
  // The guard caps a parse at 64 calls, so a parser that never returns -1 ends the loop instead of
  // hanging.
  for (int guard = 0; guard < 64; ++guard) {
    // index is reset to -1 before each call. Calls that set no long index show -1 in the event.
    int index = -1;
    const char* arg = nullptr;
    const int c = next(static_cast<int>(args.size()), argv.data(), &index, &arg);
    if (c == -1) break;
    parse.events.push_back(std::to_string(c) + "/" + (arg ? arg : "(null)") + "/" +
                           std::to_string(index));
  }
  stderr = saved;
  std::fclose(memory);
  // The buffer is complete only after fclose, and it is freed once copied.
  parse.messages = buffer;
  std::free(buffer);
  // optindOut is a reference read after the loop. It gives the final index: the global optind for
  // the C library and the state's field for this parser.
  parse.optind = optindOut;
  for (std::size_t i = 0; i < args.size(); ++i) parse.argv.push_back(argv[i]);
  return parse;
}

Parse glibcParse(const std::vector<std::string>& args) {
  // Setting optind to 0 makes the C library reinitialise fully, so each line starts clean; opterr
  // 1 keeps its messages on.
  optind = 0;
  opterr = 1;
  return collect(
      args,
      [](int argc, char** argv, int* index, const char** arg) {
        const int c = getopt_long(argc, argv, kShort, kGlibcLong, index);
        *arg = optarg;
        return c;
      },
      optind);
}

Parse ourParse(const std::vector<std::string>& args) {
  // The table is built once and shared, but each parse gets a fresh GetoptState, so nothing
  // carries over between lines.
  static const std::vector<sys::LongOption> table = ourLong();
  sys::GetoptState state;
  return collect(
      args,
      [&state](int argc, char** argv, int* index, const char** arg) {
        const int c = sys::getoptLong(state, argc, argv, kShort, table.data(), index);
        *arg = state.optarg;
        return c;
      },
      state.optind);
}

TEST(Getopt, AgreesWithTheCLibrary) {
  // The lines cover clustered short options, missing and unknown options, exact and shortened long
  // names, prefixes shared by entries with equal or different values, a duplicated entry, optional
  // arguments given with = or as the next word, the flag entry, and permutation around "--" and
  // "-".
  const std::vector<std::vector<std::string>> lines = {
      {"prog"},
      {"prog", "-v", "-v", "--status"},
      {"prog", "-vvh"},
      {"prog", "-fconf", "-f", "other", "-t"},
      {"prog", "-f"},
      {"prog", "-x", "-vx"},
      {"prog", "--status=/dev/sda", "--status", "/dev/hda"},
      {"prog", "--stat"},
      {"prog", "--floppy_e", "--floppy_c", "--floppy_p"},
      {"prog", "--floppy_"},
      {"prog", "--floppy=x"},
      {"prog", "--inst"},
      {"prog", "--install_d", "/dev/hda", "--installation_device=/dev/hdb"},
      {"prog", "--install_device"},
      {"prog", "--install=yes"},
      {"prog", "--key_backup", "name"},
      {"prog", "--ver"},
      {"prog", "--foo", "--foo=bar", "-v"},
      {"prog", "--single", "--single=0", "--single", "1"},
      {"prog", "--flagged", "--fl"},
      {"prog", "a", "-v", "b", "c", "--status", "d", "--", "-h", "e"},
      {"prog", "x", "-f", "y", "z", "-", "--verbose"},
      {"prog", "--", "--verbose"},
      {"prog", "/dev/hda", "--floppy_plain", "/dev/hdb"},
  };
  std::string allMessages;
  for (const auto& line : lines) {
    std::string text;
    for (const std::string& a : line) text += a + " ";
    // Names the command line in every failure below.
    SCOPED_TRACE(text);
    const Parse expected = glibcParse(line);
    const Parse actual = ourParse(line);
    EXPECT_EQ(actual.events, expected.events);
    EXPECT_EQ(actual.messages, expected.messages);
    EXPECT_EQ(actual.optind, expected.optind);
    EXPECT_EQ(actual.argv, expected.argv);
    allMessages += expected.messages;
  }
  EXPECT_EQ(flagTarget, 7);
  // The table reaches every diagnostic.
  for (const char* text : {"unrecognized option", "is ambiguous", "requires an argument",
                           "doesn't allow an argument", "invalid option"})
    EXPECT_NE(allMessages.find(text), std::string::npos) << text;
}

TEST(Getopt, StatesAreIndependent) {
  // Two parses interleaved, as two processes of the machine would run them.
  std::string a0 = "a", a1 = "-v", a2 = "-f", a3 = "x";
  std::string b0 = "b", b1 = "-h";
  char* a[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  char* b[] = {b0.data(), b1.data(), nullptr};
  const auto table = ourLong();
  sys::GetoptState first, second;
  // first reads -v, then -f with its argument in the next element, so optarg is "x" and optind
  // ends at argc, 4. The calls on second in between do not disturb first.
  EXPECT_EQ(sys::getoptLong(first, 4, a, kShort, table.data(), nullptr), 'v');
  EXPECT_EQ(sys::getoptLong(second, 2, b, kShort, table.data(), nullptr), 'h');
  EXPECT_EQ(sys::getoptLong(first, 4, a, kShort, table.data(), nullptr), 'f');
  EXPECT_STREQ(first.optarg, "x");
  EXPECT_EQ(sys::getoptLong(second, 2, b, kShort, table.data(), nullptr), -1);
  EXPECT_EQ(sys::getoptLong(first, 4, a, kShort, table.data(), nullptr), -1);
  EXPECT_EQ(first.optind, 4);
}

}  // namespace
