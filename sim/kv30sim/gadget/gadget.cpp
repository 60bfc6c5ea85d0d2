/*
 * Runs the simulated handset as a USB device on a Linux device controller through gadgetfs.
 * Prepare opens a control session plus one OUT and one IN session for each of bulk pairs 3 and 7,
 * and reads the device and configuration descriptors; Plug writes them to the controller's ep0
 * file. Run then handles ep0 events: a set configuration opens and enables the endpoint files and
 * starts each pair's EndpointPair pumps, while configuration 0 or a disconnect stops them. A
 * self-pipe wakes that loop for RequestGadgetStop and for the unplug-at-write option, and Unplug
 * stops endpoint I/O before ep0 is closed.
 */
#include "sim/kv30sim/gadget/gadget.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "sim/kv30sim/gadget/descriptors.h"
#include "sim/kv30sim/gadget/endpoint_pair.h"

namespace kv30sim {

const char kGadgetFolder[] = "/dev/gadget";

namespace {

// Wakes the ep0 loop: written by the stop signal's handler and by the OUT
// thread that meets the write to unplug at.
std::atomic<int> wakeWrite{-1};
// Set by RequestGadgetStop; Run tests it on each loop pass, once Wake has made poll return.
std::atomic<bool> stopRequested{false};

// Writes one byte to the non-blocking wake pipe, or nothing while the descriptor is -1, before Run
// makes the pipe or after it ends. A failed write is ignored: a full pipe is already readable, so
// poll returns anyway.
void Wake() {
  const int fd = wakeWrite.load();
  if (fd < 0) return;
  const char c = 1;
  ssize_t r = write(fd, &c, 1);
  (void)r;
}

// A single write call: a short write counts as failure, and the remaining bytes are not retried.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The names in `folder` that do not start with a dot, sorted.
std::vector<std::string> FolderEntries(const char* folder) {
  // A folder that cannot be opened gives an empty list, which Plug reports as no controller.
  // Sorting keeps the choice of ep0 and of endpoint fallbacks the same from run to run.
  std::vector<std::string> names;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The endpoint file for `address`: one of the controller's endpoints of the
// address's direction that can do bulk transfers, preferably the one with
// the address's number (a real controller sends on the endpoint it has;
// dummy_hcd routes by the address in the descriptor). Empty when none is
// left.
std::string PickEndpoint(const std::vector<std::string>& entries, uint8_t address,
                         std::vector<std::string>* taken) {
  // For 0x83 the direction is "in" and the numbered name "ep3in". "ep3in-bulk" has base "ep3in"
  // and kind "bulk", so it is taken at once. "ep1in-int" is skipped for its kind and "ep2out" for
  // its direction; a name without a dash has no kind and passes. Without an exact match, the first
  // fitting name in sorted order is used. Every returned name goes into `taken`, so the two sides
  // and the two pairs never share a file.
  const bool in = (address & 0x80) != 0;
  const std::string direction = in ? "in" : "out";
  const std::string numbered = "ep" + std::to_string(address & 0x0F) + direction;
  std::string fallback;
  for (const std::string& name : entries) {
    if (name.compare(0, 2, "ep") != 0) continue;
    if (std::find(taken->begin(), taken->end(), name) != taken->end()) continue;
    const size_t dash = name.find('-');
    const std::string base = name.substr(0, dash);
    const std::string kind = dash == std::string::npos ? "" : name.substr(dash + 1);
    if (!kind.empty() && kind != "bulk") continue;
    if (base.size() < direction.size() ||
        base.compare(base.size() - direction.size(), direction.size(), direction) != 0) {
      continue;
    }
    if (base == numbered) {
      taken->push_back(name);
      return name;
    }
    if (fallback.empty()) fallback = name;
  }
  if (!fallback.empty()) taken->push_back(fallback);
  return fallback;
}

class Gadget {
 public:
  // Takes the last of handset.instances; the shared pointer keeps it alive for the sessions opened
  // on it.
  Gadget(const Options& options, const Handset& handset)
      : options_(options), instance_(handset.instances.back()) {}
  ~Gadget() { Unplug(); }

  int Run();

 private:
  // One bulk pair: `out` is bound to the number and `in` to 0x80|number. Members are destroyed in
  // reverse order, so `pump`, whose threads use both sessions, stops before they close. Both
  // descriptors are -1 while the pair is not enabled.
  struct Pair {
    uint8_t number;
    std::unique_ptr<usbdrv::Session> out;
    std::unique_ptr<usbdrv::Session> in;
    std::unique_ptr<EndpointPair> pump;
    int outFd = -1;
    int inFd = -1;
  };

  bool Prepare(std::string* error);
  bool Plug(std::string* error);
  void Unplug();
  void StartIo();
  void StopIo();
  void OnSetup(const usb_ctrlrequest& setup);
  void Stall(const usb_ctrlrequest& setup);
  bool OnWrite();

  // Held by reference, so the Options must outlive the Gadget, as they do in RunGadget.
  const Options& options_;
  std::shared_ptr<usbdrv::Instance> instance_;
  std::unique_ptr<usbdrv::Session> control_;
  std::vector<uint8_t> device_;
  std::vector<uint8_t> configuration_;
  std::vector<Pair> pairs_;
  std::string udc_;
  int ep0_ = -1;
  // Given to each pump for the zero-length packet rule. It stays at high speed until a connect
  // event reports the bus speed.
  uint16_t packetSize_ = kHighSpeedPacket;
  // Host writes counted over both pairs. OUT threads update it, hence atomic, as is
  // unplugRequested_, which those threads set and Run clears.
  std::atomic<uint32_t> writes_{0};
  std::atomic<bool> unplugRequested_{false};
  bool unplugged_ = false;  // by --unplug-at-write; stays so
};

bool Gadget::Prepare(std::string* error) {
  control_ = instance_->Open();
  if (!control_) {
    *error = "the handset cannot be opened";
    return false;
  }
  for (uint8_t type : {USB_DT_DEVICE, USB_DT_CONFIG}) {
    usbdrv::DescriptorRequest request;
    request.type = type;
    std::vector<uint8_t> bytes(1024);
    // `length` goes in as the buffer size and comes back as the bytes delivered, to which the
    // buffer is trimmed.
    uint32_t length = static_cast<uint32_t>(bytes.size());
    if (control_->GetDescriptor(request, bytes.data(), &length) != 0) {
      *error = "the handset gives no descriptors";
      return false;
    }
    bytes.resize(length);
    (type == USB_DT_DEVICE ? device_ : configuration_) = bytes;
  }
  for (uint8_t number : {3, 7}) {
    Pair pair;
    pair.number = number;
    pair.out = instance_->Open();
    pair.in = instance_->Open();
    if (!pair.out || !pair.in || pair.out->BindEndpoint(number) != 0 ||
        pair.in->BindEndpoint(static_cast<uint8_t>(0x80 | number)) != 0) {
      *error = "the handset's endpoints " + std::to_string(number) + " cannot be bound";
      return false;
    }
    pairs_.push_back(std::move(pair));
  }
  for (Pair& pair : pairs_) {
    // Each pump holds raw session pointers and a callback into this Gadget, so both must outlive
    // it. Pumps only start on a set configuration.
    pair.pump.reset(new EndpointPair(pair.out.get(), pair.number, pair.in.get(),
                                     static_cast<uint8_t>(0x80 | pair.number),
                                     [this] { return OnWrite(); }));
  }
  return true;
}

// The device controllers the kernel has, and the one gadgetfs is bound to
// ("" for none).
const char kControllerFolder[] = "/sys/class/udc";
// Matched as a prefix of the first line of a controller's function file, so the newline that fgets
// keeps does not matter.
const char kGadgetFsFunction[] = "USB Gadget filesystem";

std::vector<std::string> Controllers() { return FolderEntries(kControllerFolder); }

// Controllers whose function file cannot be read are skipped.
std::string ControllerOfGadgetFs() {
  for (const std::string& name : Controllers()) {
    const std::string path = std::string(kControllerFolder) + "/" + name + "/function";
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) continue;
    char text[128] = "";
    const bool read = fgets(text, sizeof text, file) != nullptr;
    fclose(file);
    if (read && strncmp(text, kGadgetFsFunction, strlen(kGadgetFsFunction)) == 0) return name;
  }
  return "";
}

// gadgetfs has one ep0 file, named after the first free controller's
// gadget, and binds to the first free controller when it is set up: a
// controller that is named must be that one.
bool Gadget::Plug(std::string* error) {
  // The ep0 file is an entry not starting with "ep"; if there are several, the last in sorted
  // order wins.
  std::string ep0;
  for (const std::string& name : FolderEntries(kGadgetFolder)) {
    if (name.compare(0, 2, "ep") != 0) ep0 = name;
  }
  if (ep0.empty()) {
    *error = std::string("no device controller in ") + kGadgetFolder +
             " (modprobe gadgetfs; mount -t gadgetfs gadgetfs " + kGadgetFolder + ")";
    return false;
  }
  const std::vector<std::string> controllers = Controllers();
  // A named controller is accepted if it is the ep0 file's name or is listed in /sys/class/udc.
  // Without a name, more than one controller is refused, since gadgetfs picks the first free one
  // itself.
  const bool named = !options_.udc.empty();
  if (named && options_.udc != ep0 &&
      std::find(controllers.begin(), controllers.end(), options_.udc) == controllers.end()) {
    std::string listed;
    for (const std::string& name : controllers) listed += " " + name;
    *error = "no device controller " + options_.udc + " (" + kControllerFolder + ":" +
             (listed.empty() ? " none" : listed) + ")";
    return false;
  }
  if (!named && controllers.size() > 1) {
    *error = "several device controllers in " + std::string(kControllerFolder) + "; name one";
    return false;
  }
  const std::string path = std::string(kGadgetFolder) + "/" + ep0;
  ep0_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (ep0_ < 0) {
    *error = "cannot open " + path + ": " + strerror(errno) + " (is another gadget bound?)";
    return false;
  }
  if (!WriteAll(ep0_, Ep0Setup(device_, configuration_))) {
    *error = "cannot bind to " + ep0 + ": " + strerror(errno) + " (is another gadget bound?)";
    close(ep0_);
    ep0_ = -1;
    return false;
  }
  // Only after the bind does sysfs show which controller gadgetfs took; the ep0 name stands in
  // when none reports it.
  udc_ = ControllerOfGadgetFs();
  if (udc_.empty()) udc_ = ep0;
  // A name other than the ep0 file's must be the controller actually taken; otherwise ep0 is given
  // up.
  if (named && options_.udc != ep0 && options_.udc != udc_) {
    *error = "gadgetfs took " + udc_ + ", the first free controller, not " + options_.udc;
    close(ep0_);
    ep0_ = -1;
    return false;
  }
  return true;
}

// Enables the endpoints of the configuration the host selected and starts
// pumping.
void Gadget::StartIo() {
  // Calling StopIo first means a repeated set configuration restarts the pumps on freshly opened
  // files instead of adding threads.
  StopIo();
  const std::vector<std::string> entries = FolderEntries(kGadgetFolder);
  // Shared by both pairs, so pair 7 cannot get the files already given to pair 3.
  std::vector<std::string> taken;
  for (Pair& pair : pairs_) {
    const uint8_t in = static_cast<uint8_t>(0x80 | pair.number);
    const std::string outName = PickEndpoint(entries, pair.number, &taken);
    const std::string inName = PickEndpoint(entries, in, &taken);
    if (outName.empty() || inName.empty()) {
      fprintf(stderr, "kv30sim: %s has no endpoint left for 0x%02x/0x%02x\n", udc_.c_str(),
              pair.number, in);
      // A pair without files is skipped; the other pair still runs.
      continue;
    }
    const std::string folder = std::string(kGadgetFolder) + "/";
    pair.outFd = open((folder + outName).c_str(), O_RDWR | O_CLOEXEC);
    pair.inFd = open((folder + inName).c_str(), O_RDWR | O_CLOEXEC);
    // Enabling writes tag 1 and the endpoint's descriptor at both speeds to each file. On failure
    // both files close and the pair stays idle.
    if (pair.outFd < 0 || pair.inFd < 0 ||
        !WriteAll(pair.outFd, EndpointSetup(FindEndpoint(configuration_, pair.number))) ||
        !WriteAll(pair.inFd, EndpointSetup(FindEndpoint(configuration_, in)))) {
      fprintf(stderr, "kv30sim: cannot enable %s and %s: %s\n", outName.c_str(), inName.c_str(),
              strerror(errno));
      if (pair.outFd >= 0) close(pair.outFd);
      if (pair.inFd >= 0) close(pair.inFd);
      pair.outFd = pair.inFd = -1;
      continue;
    }
    // Uses the packet size from the last connect event, and sends zero-length packets unless
    // options_.noZlp is set.
    pair.pump->Start(pair.outFd, pair.inFd, packetSize_, !options_.noZlp);
  }
}

void Gadget::StopIo() {
  for (Pair& pair : pairs_) {
    // Stop joins the threads before the files close, and returns at once for a pair that was never
    // started.
    pair.pump->Stop();
    if (pair.outFd >= 0) close(pair.outFd);
    if (pair.inFd >= 0) close(pair.inFd);
    pair.outFd = pair.inFd = -1;
  }
}

// Endpoint I/O ends before ep0 closes: closing the device while a thread is
// blocked in an endpoint file hangs gadgetfs.
void Gadget::Unplug() {
  StopIo();
  if (ep0_ >= 0) close(ep0_);
  ep0_ = -1;
}

bool Gadget::OnWrite() {
  // fetch_add returns the count before this write, so unplugAtWrite 0 unplugs at the first write
  // and 2 at the third. That write is not handed on and its OUT thread ends; later counts pass the
  // value.
  if (options_.unplug && writes_.fetch_add(1) == options_.unplugAtWrite) {
    unplugRequested_.store(true);
    Wake();
    return false;
  }
  return true;
}

// A request the device does not serve: an I/O call against the direction of
// its data stage makes gadgetfs stall it.
void Gadget::Stall(const usb_ctrlrequest& setup) {
  uint8_t none = 0;
  ssize_t r = (setup.bRequestType & USB_DIR_IN) ? read(ep0_, &none, 0) : write(ep0_, &none, 0);
  (void)r;
}

void Gadget::OnSetup(const usb_ctrlrequest& setup) {
  const uint8_t type = setup.bRequestType & USB_TYPE_MASK;
  if (type == USB_TYPE_STANDARD && setup.bRequest == USB_REQ_SET_CONFIGURATION &&
      (setup.bRequestType & USB_DIR_IN) == 0) {
    // configuration_[5] is bConfigurationValue of the handset's one configuration. Value 0
    // unconfigures, and any other value is stalled.
    const uint8_t value = static_cast<uint8_t>(setup.wValue & 0xFF);
    if (value == 0) {
      StopIo();
    } else if (configuration_.size() > 5 && value == configuration_[5]) {
      StartIo();
    } else {
      Stall(setup);
      return;
    }
    ssize_t r = read(ep0_, nullptr, 0);  // the status stage
    (void)r;
    return;
  }
  // Only alternate setting 0 is acknowledged, with the status-stage read; any other setting falls
  // through to a stall.
  if (type == USB_TYPE_STANDARD && setup.bRequest == USB_REQ_SET_INTERFACE &&
      (setup.bRequestType & USB_DIR_IN) == 0 && setup.wValue == 0) {
    ssize_t r = read(ep0_, nullptr, 0);
    (void)r;
    return;
  }
  if (type == USB_TYPE_STANDARD && setup.bRequest == USB_REQ_GET_DESCRIPTOR &&
      (setup.bRequestType & USB_DIR_IN) != 0) {
    // gadgetfs answers for the device and the configuration; the rest (the
    // strings) the handset answers.
    usbdrv::DescriptorRequest request;
    request.type = static_cast<uint8_t>(setup.wValue >> 8);
    request.index = static_cast<uint8_t>(setup.wValue & 0xFF);
    request.language = setup.wIndex;
    // The buffer and `length` start at wLength, so the handset's answer is cut to what the host
    // asked for. A request with wLength 0, or one the handset fails, is stalled.
    std::vector<uint8_t> bytes(setup.wLength);
    uint32_t length = setup.wLength;
    if (setup.wLength > 0 && control_->GetDescriptor(request, bytes.data(), &length) == 0) {
      ssize_t r = write(ep0_, bytes.data(), length);
      (void)r;
      return;
    }
  }
  // Every other request is stalled, class and vendor ones included.
  Stall(setup);
}

int Gadget::Run() {
  std::string error;
  if (!Prepare(&error) || !Plug(&error)) {
    fprintf(stderr, "kv30sim: %s\n", error.c_str());
    return 1;
  }
  int wake[2];
  // On this failure ep0 stays open until the Gadget's destructor unplugs it.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    fprintf(stderr, "kv30sim: %s\n", strerror(errno));
    return 1;
  }
  // Published only after Plug, so Wake has nothing to write to before "ready" is printed.
  wakeWrite = wake[1];
  printf("kv30sim: ready %s\n", udc_.c_str());
  fflush(stdout);
  while (!stopRequested.load()) {
    pollfd polled[2] = {{wake[0], POLLIN, 0}, {ep0_, POLLIN, 0}};
    // After an unplug, ep0_ is -1 and only the wake pipe is polled, so the process keeps running
    // without a device until a stop is requested.
    const int count = ep0_ >= 0 ? 2 : 1;
    if (poll(polled, count, -1) < 0 && errno != EINTR) break;
    if (polled[0].revents != 0) {
      char drained[16];
      // The pipe is non-blocking, so this drains every pending byte and ends at EAGAIN instead of
      // waiting.
      while (read(wake[0], drained, sizeof drained) > 0) {
      }
    }
    // exchange clears the request, and `unplugged_` makes the unplug happen only once.
    if (unplugRequested_.exchange(false) && !unplugged_) {
      unplugged_ = true;
      Unplug();
      continue;
    }
    if (count < 2 || polled[1].revents == 0) continue;
    if ((polled[1].revents & POLLIN) == 0) {
      // The controller reports an error without an event; look again soon.
      poll(nullptr, 0, 20);
      continue;
    }
    // Reads up to five events at a time; the division ignores a partial trailing event.
    usb_gadgetfs_event events[5];
    const ssize_t got = read(ep0_, events, sizeof events);
    if (got < 0) {
      if (errno != EINTR && errno != EAGAIN) poll(nullptr, 0, 20);
      continue;
    }
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof events[0]; i++) {
      switch (events[i].type) {
        case GADGETFS_CONNECT:
          // Only sets the size for the next StartIo; pumps already running keep theirs.
          packetSize_ =
              events[i].u.speed == USB_SPEED_HIGH ? kHighSpeedPacket : kFullSpeedPacket;
          break;
        case GADGETFS_DISCONNECT:
          StopIo();
          break;
        case GADGETFS_SETUP:
          OnSetup(events[i].u.setup);
          break;
        default:
          break;
      }
    }
  }
  Unplug();
  // Cleared before the pipe closes, so a later Wake returns without writing.
  wakeWrite = -1;
  close(wake[0]);
  close(wake[1]);
  return 0;
}

}  // namespace

int RunGadget(const Options& options, const Handset& handset) {
  // The handler must exist before any EndpointPair starts. The Gadget is destroyed on return,
  // which runs Unplug again.
  InstallInterruptSignal();
  Gadget gadget(options, handset);
  return gadget.Run();
}

void RequestGadgetStop() {
  // Uses only an atomic store and a write, so it can run inside the stop signal's handler.
  stopRequested.store(true);
  Wake();
}

}  // namespace kv30sim
