/*
 * Turns the words of `kvat-pc user-file` and `kvat-pc update-file` into a central user file or an
 * update file and writes it to DIR/host/NAME. Both commands follow the same path: target checks
 * NAME and builds the path, options splits the remaining `--key=value` words, keysFor picks seeded
 * or random disk keys, and the central library builds the bytes that write puts on the host disk.
 * A wrong command line raises std::invalid_argument and exits with 2; any other exception exits
 * with 1; success returns 0.
 */
#include "central_files_command.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "central_files.h"
#include "machine_folder.h"

namespace kvatpc {

namespace central = kvat::central;

const char* const kCentralFilesUsage = R"(
  kvat-pc user-file DIR NAME --computer-id=ID --user=ID:PASSWORD[:RESETCODE]...
                      [--hostname=NAME] [--key-seed=TEXT] [--token]
                              a central user file DIR/host/NAME: the computer record
                              of the host (the machine's name by default) and ID with
                              the hard-disk key, and per user a user record and, with
                              a reset code, a password-reset record carrying the three
                              keys (the same for the same seed; random without one)
  kvat-pc update-file DIR NAME [--add=ID:PASSWORD[:RESETCODE]] [--del=ID]
                      [--keep=ID[,ID...]] [--tv-key=HEX] [--key-seed=TEXT]...
                              an update file DIR/host/NAME with the commands in the
                              order given (ADD, DEL, DEL_ALL_EXCEPT, ADD_TV_KEY)
)";

namespace {

// Prints one line on standard error and returns the exit status, so a caller can write `return
// fail(...)`.
int fail(const std::string& what, int status = 2) {
  std::fprintf(stderr, "kvat-pc: %s\n", what.c_str());
  return status;
}

// Splits at the first colon and at the second one. "alice:pw:123" gives ID alice, password pw and
// reset code 123, while "alice:pw" leaves the reset code empty. Everything after the second colon,
// further colons included, becomes the reset code.
central::User parseUser(const std::string& text) {
  central::User user;
  const std::size_t first = text.find(':');
  // Rejects a missing colon, an empty ID (":pw") and nothing after the colon ("alice:").
  if (first == std::string::npos || first == 0 || first + 1 == text.size()) {
    throw std::invalid_argument("a user is ID:PASSWORD[:RESETCODE]");
  }
  user.user_id = text.substr(0, first);
  const std::size_t second = text.find(':', first + 1);
  user.password = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (second != std::string::npos) user.reset_code = text.substr(second + 1);
  // Catches "alice::123", where the second colon leaves an empty password.
  if (user.password.empty()) throw std::invalid_argument("a user needs a password");
  return user;
}

// Two digits make one byte, in either case: "0aFF" gives 0x0a, 0xff.
central::Bytes parseHex(const std::string& text) {
  central::Bytes bytes;
  const bool hex =
      std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (text.size() % 2 != 0 || !hex) throw std::invalid_argument("--tv-key takes pairs of hexadecimal digits");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct Option {
  std::string key, value;
};

// "--key=value" words; the first two words are the folder and the file name.
std::vector<Option> options(const std::vector<std::string>& args) {
  // Every word must start with "--". A word without '=' such as "--token" gets an empty value, and
  // the key keeps its "--".
  std::vector<Option> out;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::size_t eq = arg.find('=');
    if (!arg.starts_with("--")) throw std::invalid_argument(arg + ": unexpected");
    out.push_back({arg.substr(0, eq), eq == std::string::npos ? std::string() : arg.substr(eq + 1)});
  }
  return out;
}

std::filesystem::path target(const std::vector<std::string>& args) {
  const std::filesystem::path name = args[1];
  // Keeps the file inside the host folder: "sub/x", "." and ".." would place it elsewhere.
  if (name.has_parent_path() || name.empty() || name == "." || name == "..") {
    throw std::invalid_argument("NAME is a plain file name in the host folder");
  }
  return std::filesystem::path(args[0]) / kHostFolder / name;
}

// The file is closed before the stream is checked. The errno is taken before remove runs, because
// remove can change it. A failed write leaves no partial file behind.
void write(const std::filesystem::path& path, const central::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A full host disk shows only when the buffer goes out, at the close.
  out.close();
  if (!out) {
    const int errnum = errno;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    const std::string why = errnum != 0 ? std::string(": ") + std::strerror(errnum) : "";
    throw std::runtime_error(path.string() + ": cannot write" + why);
  }
}

// The first --key-seed decides and later ones are ignored. Keys are chosen once per command, so
// every record or ADD command in one file carries the same three keys.
central::DiskKeys keysFor(const std::vector<Option>& opts) {
  for (const Option& o : opts) {
    if (o.key == "--key-seed") return central::keys_from_seed(o.value);
  }
  return central::random_keys();
}

}  // namespace

int commandUserFile(const std::vector<std::string>& args) {
  if (args.size() < 2) return fail("user-file: DIR NAME OPTIONS");
  try {
    const std::filesystem::path path = target(args);
    const std::vector<Option> opts = options(args);
    central::UserFileSpec spec;
    spec.keys = keysFor(opts);
    // Without --hostname, the computer record uses the host name of the machine in DIR.
    std::string hostname = loadMachine(args[0]).hostname;
    for (const Option& o : opts) {
      if (o.key == "--computer-id") {
        spec.computer_id = o.value;
      } else if (o.key == "--hostname") {
        hostname = o.value;
      } else if (o.key == "--user") {
        spec.users.push_back(parseUser(o.value));
      } else if (o.key == "--token" && o.value.empty()) {
        spec.token_user = true;
      } else if (o.key != "--key-seed") {
        throw std::invalid_argument(o.key + ": unknown option");
      }
    }
    if (spec.computer_id.empty()) throw std::invalid_argument("--computer-id is needed");
    // The computer record carries the same hard-disk key as the user records.
    spec.computer = central::Computer{hostname, spec.computer_id, spec.keys.hd};
    write(path, central::user_file(spec));
    std::printf("Wrote user file %s: computer %s, %zu users.\n", path.c_str(), hostname.c_str(), spec.users.size());
  } catch (const std::invalid_argument& e) {
    return fail(std::string("user-file: ") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("user-file: ") + e.what(), 1);
  }
  return 0;
}

int commandUpdateFile(const std::vector<std::string>& args) {
  if (args.size() < 2) return fail("update-file: DIR NAME COMMANDS");
  try {
    const std::filesystem::path path = target(args);
    const std::vector<Option> opts = options(args);
    const central::DiskKeys keys = keysFor(opts);
    std::vector<central::UpdateCommand> commands;
    for (const Option& o : opts) {
      if (o.key == "--add") {
        // ADD commands always get the default UserPolicy.
        commands.push_back(central::add_command(parseUser(o.value), keys, {}));
      } else if (o.key == "--del") {
        if (o.value.empty()) throw std::invalid_argument("--del needs a user ID");
        commands.push_back(central::del_command(o.value));
      } else if (o.key == "--keep") {
        std::vector<std::string> keep;
        // Runs up to `at == size` so that the last name is taken. Empty pieces are skipped:
        // "a,,b," gives {"a", "b"}, and an empty value gives an empty keep list.
        for (std::size_t at = 0; at <= o.value.size();) {
          const std::size_t comma = std::min(o.value.find(',', at), o.value.size());
          if (comma > at) keep.push_back(o.value.substr(at, comma - at));
          at = comma + 1;
        }
        commands.push_back(central::del_all_except_command(keep));
      } else if (o.key == "--tv-key") {
        commands.push_back(central::add_tv_key_command(parseHex(o.value)));
      } else if (o.key != "--key-seed") {
        throw std::invalid_argument(o.key + ": unknown option");
      }
    }
    // update-file reads no machine description, so it checks that the host folder exists before
    // writing.
    if (!std::filesystem::is_directory(std::filesystem::path(args[0]) / kHostFolder)) {
      throw std::runtime_error(args[0] + ": no machine folder");
    }
    write(path, central::update_file(commands));
    std::printf("Wrote update file %s: %zu commands.\n", path.c_str(), commands.size());
  } catch (const std::invalid_argument& e) {
    return fail(std::string("update-file: ") + e.what());
  } catch (const std::exception& e) {
    return fail(std::string("update-file: ") + e.what(), 1);
  }
  return 0;
}

}  // namespace kvatpc
