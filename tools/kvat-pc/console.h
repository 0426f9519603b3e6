// The console of the simulated PC: reads command lines and carries them out on one
// machine.  Output (the commands' own, error texts, what programs print on their
// standard output and error) goes to one sink in the order it happens, so that a
// transcript reads like a terminal session.
//
// The machine is off when the console starts.  `boot` powers it on; any command that
// needs a running machine boots it first, as a plain `boot` would.  A command that
// fails prints the system's error text and the console goes on.  The console stops
// when the machine fails: a kernel panic or oops.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/loader/handover_block.h"
#include "platform/machine/loader/user_logon.h"
#include "platform/pc/pc.h"
#include "programs.h"
#include "text.h"

namespace kvatpc {

// The help text of the console commands, made from the command table.
std::string commandHelp();

class Console {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Errors go to `err` when given, else to `out` with the rest.
  Console(sim::PcConfig config, Sink out, Sink err = {});
  ~Console();  // shuts down
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Makes a program runnable by name (the system's programs are added already).
  void addProgram(std::string name, sim::pc::ProgramEntry entry);

  // Carries out one command line ('#' comments and blank lines do nothing).  False
  // once the machine has failed; then no further command runs.
  bool execute(std::string_view line);

  // Runs every line of `in`; each line is written first after the prompt when `echo`
  // is set (comment lines as they stand).  Stops early when the machine fails.
  void runScript(std::istream& in, bool echo, std::string_view prompt = "kvat-pc> ");
  // One line of a script: shown (keys hidden) when `echo` is set, then carried out.
  void runLine(std::string_view line, bool echo, std::string_view prompt = "kvat-pc> ");

  // Powers the machine off and reports what the platform found on the way down, such
  // as memory a module left behind.  A stopped machine cannot be taken down (its CPUs
  // and disks are halted): it is left as it is until the host process ends.
  void shutdown();

  // The machine has panicked or oopsed, or the platform reported code that misbehaved.
  bool failed() const { return failed_ || reported_; }
  bool stopped() const { return failed_; }
  // The user wants the console to end (Ctrl-C, SIGTERM, a closed terminal: `sig`).
  // Safe from any thread; gives at once the line to show, which says what happens.
  // The first ends the running command as the machine would: a program of the machine
  // gets the signal, a transfer or a sleep stops between blocks, and no further
  // command starts; the caller then powers the machine off.  The loader's conversion,
  // which must not be cut, runs to its end.  Later ones say that the power-off is
  // under way, and end a program that outlived the first.
  // `say`, when given, gets the answer before the interrupt takes effect.
  std::string interrupt(int sig, const std::function<void(std::string_view)>& say = {});
  bool interrupted() const { return interrupt_.load() != 0; }

  // Some boot could not start the machine.
  bool startFailed() const { return startFailed_; }
  // A power-off lost what the machine wrote to a diskette or card: its image on the
  // host did not take it.
  bool mediumLost() const { return mediumLost_; }

  sim::Pc& pc() { return *pc_; }

 private:
  using Args = std::vector<std::string>;
  // The power-off of the platform, with what it could not write back told.
  void powerOffMachine();
  // What holds a host image already (a disk's name, a drive's medium); empty for none.
  std::string imageUser(const std::filesystem::path& image);
  using Handler = void (Console::*)(const Args&);
  // A console command.  Adding one is an entry in the table of console.cpp and a
  // member function cmdNAME here; the help text is made from the table.
  struct Command {
    std::string_view name;
    Handler handler;
    bool needsMachine;       // boots the machine first, as a plain `boot` would
    std::string_view usage;  // "mount DEV DIR [TYPE]": the help's left column
    std::string_view help;   // what it does, lines ending in '\n'
  };
  static std::span<const Command> commandTable();
  friend std::string commandHelp();

  void print(std::string_view text);
  void error(std::string_view text);
  void printError(std::string_view text);  // as it is: a program's standard error
  void failure(std::string_view command, std::string_view subject, int errnum);
  void usage(const Command& command);
  bool ensureOn();
  void reportFaults();
  void syncFileSystems();
  void dispatch(const Args& args);

  void cmdBoot(const Args& args);
  void cmdReboot(const Args& args);
  void cmdTable(const Args& args);
  void cmdPoweroff(const Args& args);
  void cmdFsck(const Args& args);
  std::string fsckHint(const std::string& device);
  bool diskEncrypted(const std::string& disk);
  void fsckThroughDevice(const std::string& word, const std::string& mode, bool atBoot);
  void fsckResult(const std::string& name, const std::string& checker, const std::string& mode, int status,
                  const std::string& output, bool atBoot);
  void checkBeforeMounting();
  std::string diskImage(const std::string& name);
  void cmdMount(const Args& args);
  void cmdUmount(const Args& args);
  void cmdLs(const Args& args);
  void cmdCat(const Args& args);
  void cmdWrite(const Args& args);
  void cmdDd(const Args& args);
  void cmdHexdump(const Args& args);
  void cmdDmesg(const Args& args);
  void cmdCopyIn(const Args& args);
  void cmdCopyOut(const Args& args);
  void cmdSleep(const Args& args);
  void cmdModprobe(const Args& args);
  void cmdRmmod(const Args& args);
  void cmdKill(const Args& args);
  void cmdCd(const Args& args);
  void cmdInsert(const Args& args);
  void cmdEject(const Args& args);
  void cmdPlug(const Args& args);
  void cmdUnplug(const Args& args);
  void cmdHelp(const Args& args);
  void cmdAs(const Args& args);
  void cmdLn(const Args& args);
  void cmdChmod(const Args& args);
  void cmdRm(const Args& args);
  void cmdMkdir(const Args& args);
  void cmdMkfs(const Args& args);
  void cmdPs(const Args& args);
  void runProgram(const Args& args, unsigned uid = 0);

  // What `boot` and `reboot` were asked for.
  struct BootRequest {
    std::optional<sim::loader::Handover> handover;
    std::optional<sim::loader::Credentials> login;  // the loader takes the keys from the user table
    std::string from;  // a diskette drive whose emergency diskette starts the loader
  };
  std::optional<BootRequest> parseBoot(const Args& args);
  void powerOn(const BootRequest& request);
  void bootFailed();
  void showFileSystemWarnings(std::size_t logged);
  std::string encryptedRoot(const BootRequest& request, int errnum);
  sim::Disk* bootDisk();
  std::vector<sim::Disk*> firmwareDisks();
  void powerOff();
  std::string path(const std::string& p) const;

  // A drive whose medium comes and goes: a diskette drive, or a slot of a USB card
  // reader.  Prints the fault and gives nothing when the word names none.
  struct MediaDrive {
    int floppy = -1;     // the drive's number, or -1 for a card reader
    std::string reader;  // the card reader's USB name
    int slot = 0;
  };
  std::optional<MediaDrive> mediaDrive(const std::string& command, const std::string& word);
  bool mediumIn(const MediaDrive& drive);
  // A host path of the console's commands: relative ones start at the machine folder.
  std::filesystem::path hostPath(const std::string& p) const;
  // The machine's own description or one of its images, which no command overwrites.
  bool machineFile(const std::filesystem::path& host) const;
  // What a transfer has moved; its progress lines and its stop on an interrupt come
  // from transfer().
  struct Moved {
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0: not known
    std::uint64_t nextLine = 0;
  };
  sim::Pc::Progress transfer(std::string command, Moved& moved);
  static std::string movedText(const Moved& moved);
  void plugNew(const Args& args);

  Sink out_;
  Sink err_;
  // What an interrupt from another thread finds the console doing.
  std::mutex runLock_;
  std::string running_;        // the command being carried out
  int foreground_ = 0;         // the program the console waits for
  std::string foregroundName_;
  bool converting_ = false;    // the loader converts a disk
  std::string conversionAt_;   // its last progress line ("hda: encrypting 40%")
  int interrupts_ = 0;
  std::atomic<int> interrupt_{0};  // the first interrupt's signal
  Args rawArgs_;  // the words of the line being carried out, backslash escapes kept
  std::mutex outLock_;
  std::unique_ptr<sim::Pc> pc_;
  std::map<std::string, sim::pc::ProgramEntry, std::less<>> programs_;
  std::string cwd_ = "/root";
  bool failed_ = false;
  bool reported_ = false;
  bool startFailed_ = false;
  bool mediumLost_ = false;
  bool bootFailed_ = false;  // no boot on demand until the user boots
  bool offTold_ = false;
  const Command* current_ = nullptr;
};

}  // namespace kvatpc
