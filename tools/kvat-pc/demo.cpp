#include "demo.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console.h"
#include "machine_folder.h"

namespace kvatpc {

namespace {

// One step of the walk: what a newcomer should look at, then the console lines.
struct Step {
  const char* words;
  std::vector<const char*> commands;
};

const std::vector<Step>& steps() {
  static const std::vector<Step> list = {
      {"Power the machine on.  Its first disk, hda, holds the root file system on hda1\n"
       "and a second file system on hda2, mounted at /boot.",
       {"boot", "cat /proc/mounts"}},
      {"Write a file and read it back, as any program on the machine would.",
       {"write /root/hello.txt \"Hello from the simulated PC.\"", "cat /root/hello.txt", "ls -l /root"}},
      {"Every byte of a file system passes through the disk's block layer.  Sector 0 of\n"
       "hda is the master boot record: the partition table ends in 55 aa.",
       {"hexdump hda 0"}},
      {"The disks are image files in the machine's folder, so files outlive a reboot.",
       {"reboot", "cat /root/hello.txt"}},
      {"The machine sees the \"host\" folder of its machine folder, read only, at /host.\n"
       "dd copies between any paths: files, the host folder and the disks themselves.",
       {"cat /host/welcome.txt", "dd if=/host/welcome.txt of=/boot/welcome.txt", "cat /boot/welcome.txt",
        "dd if=/dev/hda of=/root/mbr.bin count=1", "ls -l /root/mbr.bin"}},
      {"Errors print the system's own text and the console carries on.",
       {"cat /root/missing.txt", "write /host/new.txt refused", "poweroff"}},
  };
  return list;
}

class TempFolder {
 public:
  TempFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "kvat-pc-demo-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = templ;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

int runDemo(const std::function<void(std::string_view)>& out) {
  TempFolder folder;
  const std::filesystem::path machine = folder.path() / "pc1";
  out("kvat-pc demo: a simulated PC on image files.\n\n"
      "First \"kvat-pc new\" makes the machine: a description file and disk images.\n");
  NewMachineOptions options;
  options.hdaSize = "64M";
  createMachine(machine, options);
  {
    std::ofstream welcome(machine / kHostFolder / "welcome.txt");
    welcome << "A file of the host, seen by the machine.\n";
  }
  out("\n");
  Console console(loadMachine(machine), out);
  for (const Step& step : steps()) {
    out(step.words);
    out("\n");
    for (const char* command : step.commands) {
      out(std::string("kvat-pc> ") + command + "\n");
      if (!console.execute(command)) return 1;
    }
    out("\n");
  }
  out("That is the simulated PC.  Make your own with \"kvat-pc new DIR\" and drive it with\n"
      "\"kvat-pc run DIR [SCRIPT]\"; \"kvat-pc help\" lists the commands.\n");
  return console.failed() ? 1 : 0;
}

}  // namespace kvatpc
