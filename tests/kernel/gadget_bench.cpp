/*
 * Provides a test bench that plays the handset with kv30sim in gadget mode and tracks it by
 * polling the host's sysfs USB device folders. StartHandset first waits for any earlier handset to
 * leave, then starts the simulator on dummy_udc.0 with the case's options, then waits until the
 * device shows configuration value 1. StopHandset stops the simulator and waits for the device to
 * disappear. Velkor runs in the bench's temporary folder, which the simulator also uses.
 */
#include "gadget_bench.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kernelstage {
namespace {

std::string Trimmed(const std::string& path) {
  std::string text = blackbox::ReadFile(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The sysfs folder of a present handset device, with its configuration
// value; "" when there is none.
std::string FindHandset(std::string* configuration) {
  const std::string root = "/sys/bus/usb/devices/";
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return "";
  std::string found;
  // The first entry whose identifiers match wins; any later matching device is ignored.
  while (dirent* entry = readdir(dir)) {
    const std::string folder = root + entry->d_name;
    if (Trimmed(folder + "/idVendor") == "adde" && Trimmed(folder + "/idProduct") == "efbe") {
      found = folder;
      *configuration = Trimmed(folder + "/bConfigurationValue");
      break;
    }
  }
  closedir(dir);
  return found;
}

template <class Condition>
bool Poll(Condition condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the deadline, so a timeout of 0 still checks once; otherwise it
  // is retried every 20 ms.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class GadgetBench : public blackbox::Bench {
 public:
  std::string Host() const override { return "kernel"; }
  std::string File(const std::string& name) const override { return folder_.File(name); }

  bool StartHandset(const std::vector<std::string>& options, std::string* error) override {
    // Waiting here keeps a device left over from an earlier case from being taken as this case's
    // handset.
    if (!WaitForNoHandset(kEnumerateMs)) {
      *error = "a handset device of an earlier case is still on the bus";
      return false;
    }
    // The controller named as a user names it on a board.
    std::vector<std::string> words = {"--gadget", "dummy_udc.0"};
    words.insert(words.end(), options.begin(), options.end());
    if (!sim_.Start(words, kEnumerateMs)) {
      *error = sim_.error();
      return false;
    }
    if (WaitForHandset(kEnumerateMs).empty()) {
      *error = "the host did not enumerate and configure the device";
      return false;
    }
    return true;
  }
  int StopHandset(std::string* error) override {
    const int status = sim_.Stop(kEnumerateMs);
    *error = sim_.error();
    // The message is appended to whatever Stop reported, and the simulator's status is still
    // returned.
    if (!WaitForNoHandset(kEnumerateMs)) *error += "the device stayed on the bus after kv30sim ended";
    return status;
  }
  void KillHandset() override { sim_.Kill(); }
  blackbox::VelkorRun Velkor(const std::vector<std::string>& args, int timeoutMs) override {
    return blackbox::RunVelkor(folder_.path(), folder_.path(), args, timeoutMs);
  }

 private:
  blackbox::TempFolder folder_;
  // Declared after folder_ so that folder_ is already constructed when its path is passed here.
  blackbox::Kv30Sim sim_{folder_.path()};
};

}  // namespace

std::string WaitForHandset(int timeoutMs) {
  std::string folder;
  Poll(
      [&] {
        std::string configuration;
        folder = FindHandset(&configuration);
        // A device that is present but not yet configured keeps polling; folder keeps the last
        // lookup's result either way.
        return !folder.empty() && configuration == "1";
      },
      timeoutMs);
  return folder;
}

bool WaitForNoHandset(int timeoutMs) {
  return Poll(
      [] {
        std::string configuration;
        return FindHandset(&configuration).empty();
      },
      timeoutMs);
}

std::unique_ptr<blackbox::Bench> MakeGadgetBench() {
  return std::unique_ptr<blackbox::Bench>(new GadgetBench);
}

}  // namespace kernelstage
