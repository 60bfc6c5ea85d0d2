// Fleets of handsets, black-box: the built velkor against several kv30sim
// processes, as a provisioning script runs it: the listing, the choice of a
// handset, waiting for one, handsets held by another run, and parallel runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

const std::string kBanner = "velkor 1.4 [08-60030]\n";
const std::string kNotFound = kBanner + "KV30 not found.";
// Generous bounds for a loaded machine; they only catch a hang.
constexpr int kRunMs = 60000;
constexpr int kEventMs = 20000;

// A firmware image of `length` bytes that velkor accepts.
std::string Image(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; i++) bytes[i] = static_cast<char>(i * 7 + 3);
  bytes[4] = '\x90';
  bytes[5] = 0;
  bytes[6] = 0;
  return bytes;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Waits until the file holds `part`; false after timeoutMs.
bool WaitForText(const std::string& path, const std::string& part, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (blackbox::ReadFile(path).find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Several kv30sim processes in one kv30sim folder; velkor runs each in a
// work folder of its own, so that parallel runs keep their own files.
class Fleet : public ::testing::Test {
 protected:
  // Starts kv30sim --name NAME with `options`, its transcript in NAME.log
  // and its received image in NAME.img.
  void Start(const std::string& name, std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--name", name, "--log", Log(name), "--image", Img(name)});
    sims.push_back(std::make_unique<blackbox::Kv30Sim>(dir.path()));
    ASSERT_TRUE(sims.back()->Start(options)) << sims.back()->error();
  }
  std::string Log(const std::string& name) const { return files.File(name + ".log"); }
  std::string Img(const std::string& name) const { return files.File(name + ".img"); }

  blackbox::VelkorRun Velkor(const std::vector<std::string>& args,
                             const std::string& input = "/dev/null") {
    return blackbox::RunVelkor(dir.path(), NewWork(), args, kRunMs, input);
  }

  // Runs velkor with each argument list at once and waits for all.
  std::vector<blackbox::VelkorRun> Parallel(const std::vector<std::vector<std::string>>& runs) {
    std::vector<blackbox::VelkorRun> results(runs.size());
    std::vector<std::string> cwds;
    for (size_t i = 0; i < runs.size(); i++) cwds.push_back(NewWork());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); i++) {
      threads.emplace_back(
          [&, i] { results[i] = blackbox::RunVelkor(dir.path(), cwds[i], runs[i], kRunMs); });
    }
    for (std::thread& t : threads) t.join();
    return results;
  }

  // A work folder of its own for one run; runs may start on several threads.
  std::string NewWork() {
    std::lock_guard<std::mutex> lock(worksMutex);
    works.push_back(std::make_unique<blackbox::TempFolder>());
    return works.back()->path();
  }

  blackbox::TempFolder dir;    // the kv30sim folder
  blackbox::TempFolder files;  // transcripts, images, firmware
  std::vector<std::unique_ptr<blackbox::Kv30Sim>> sims;
  std::mutex worksMutex;
  std::vector<std::unique_ptr<blackbox::TempFolder>> works;  // guarded by worksMutex
};

// --- The listing ----------------------------------------------------------

TEST_F(Fleet, DevicesListsEachHandsetWithLocationIdentifiersAndSerialNumber) {
  Start("b");
  Start("a", {"--serial", "KV30-0001"});
  Start("c", {"--serial", "tab\there", "--foreign-first"});
  blackbox::VelkorRun run = Velkor({"devices"});
  EXPECT_EQ(0, run.status);
  // Name order; the foreign device that c lists first is left out; a
  // non-printable character of a serial number shows as \xNN.
  EXPECT_EQ(kBanner + "kv30sim:a\tadde:efbe\tKV30-0001\n" + "kv30sim:b\tadde:efbe\t-\n" +
                "kv30sim:c\tadde:efbe\ttab\\x09here\n",
            run.out);
  // Nothing was configured, bound or sent.
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ("", blackbox::ReadFile(Log(name))) << name;
}

TEST_F(Fleet, DevicesWithoutAHandsetIsNotFound) {
  blackbox::VelkorRun run = Velkor({"devices"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(kNotFound, run.out);
}

TEST_F(Fleet, DevicesWithASelectorListsTheSelectedHandsetOnly) {
  Start("a", {"--serial", "S-A"});
  Start("b", {"--serial", "S-B"});
  blackbox::VelkorRun run = Velkor({"/device", "S-B", "devices"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(kBanner + "kv30sim:b\tadde:efbe\tS-B\n", run.out);
  run = Velkor({"/device", "kv30sim:z", "devices"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(kNotFound, run.out);
}

// --- Choosing a handset ----------------------------------------------------

struct SelectorCase {
  const char* name;
  std::vector<std::string> selector;  // the words before the command
  const char* chosen;                 // the handset that gets the login, "" none
};

class Selection : public Fleet, public ::testing::WithParamInterface<SelectorCase> {};

TEST_P(Selection, TheCommandGoesToTheSelectedHandsetOnly) {
  const SelectorCase& c = GetParam();
  Start("a", {"--serial", "SN-A"});
  Start("b", {"--serial", "SN-B"});
  std::vector<std::string> args = c.selector;
  args.push_back("login");
  blackbox::VelkorRun run = Velkor(args);
  const std::string chosen = c.chosen;
  EXPECT_EQ(chosen.empty() ? 1 : 0, run.status) << run.out;
  if (chosen.empty()) {
    EXPECT_EQ(kNotFound, run.out);
  }
  for (const char* name : {"a", "b"}) {
    const bool sent = Count(blackbox::ReadFile(Log(name)), "OUT 03") > 0;
    EXPECT_EQ(chosen == name, sent) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, Selection,
    ::testing::Values(SelectorCase{"none", {}, "a"},
                      SelectorCase{"location", {"/device", "kv30sim:b"}, "b"},
                      SelectorCase{"serial", {"/device", "SN-B"}, "b"},
                      SelectorCase{"the_second_replaces_the_first",
                                   {"/device", "kv30sim:b", "/device", "SN-A"},
                                   "a"},
                      SelectorCase{"unknown", {"/device", "SN-C"}, ""},
                      SelectorCase{"no_part_match", {"/device", "kv30sim:"}, ""},
                      SelectorCase{"case_differs", {"/device", "sn-a"}, ""},
                      SelectorCase{"with_wait", {"/wait", "0", "/device", "SN-A"}, "a"}),
    [](const ::testing::TestParamInfo<SelectorCase>& info) { return info.param.name; });

// --- Waiting for a handset ---------------------------------------------------

TEST_F(Fleet, WaitFindsAHandsetThatStartsAfterVelkor) {
  blackbox::VelkorRun run;
  std::thread velkor([&] { run = Velkor({"/wait", "30", "/device", "SN-LATE", "login"}); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Start("late", {"--serial", "SN-LATE"});
  velkor.join();
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_GT(Count(blackbox::ReadFile(Log("late")), "OUT 03"), 0u);
}

TEST_F(Fleet, WaitForAHandsetThatNeverComesEndsNotFound) {
  Start("other", {"--serial", "SN-OTHER"});
  blackbox::VelkorRun run = Velkor({"/wait", "1", "/device", "SN-NEVER", "login"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(kNotFound, run.out);
  EXPECT_GE(run.elapsedMs, 1000) << "it searched for the second given";
  EXPECT_EQ("", blackbox::ReadFile(Log("other")));
}

TEST_F(Fleet, ABadWaitValueIsRefusedBeforeAnySearch) {
  Start("a");
  for (const char* value : {"x", "3601", "-5", "1e3"}) {
    blackbox::VelkorRun run = Velkor({"/wait", value, "login"});
    EXPECT_EQ(1, run.status) << value;
    EXPECT_EQ(kBanner + "velkor: /wait needs a number of seconds from 0 to 3600.\n", run.out);
  }
  blackbox::VelkorRun run = Velkor({"/device"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(kBanner + "velkor: missing device.\n", run.out);
  EXPECT_EQ("", blackbox::ReadFile(Log("a"))) << "nothing reached the handset";
  run = Velkor({"login", "/wait"});
  EXPECT_EQ(0, run.status) << "words after the command word are the command's";
}

// --- Handsets held by another run ------------------------------------------

// An interactive velkor whose keys come from a pipe: it holds its handset
// until the pipe closes.
class Holder {
 public:
  using Run = std::function<blackbox::VelkorRun(const std::string& input)>;
  Holder(const std::string& fifo, Run run) {
    if (mkfifo(fifo.c_str(), 0600) != 0) return;
    thread_ = std::thread([this, run, fifo] { result_ = run(fifo); });
    // Opening the writing end waits for velkor to open the reading end.
    writer_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~Holder() { Release(); }
  // A key to the handset: once its transcript shows it, the holder is bound.
  void Key(char key) {
    if (writer_ >= 0 && write(writer_, &key, 1) != 1) {
    }
  }
  // Ends the input, which ends the run, and gives its result.
  blackbox::VelkorRun Release() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  int writer_ = -1;
  std::thread thread_;
  blackbox::VelkorRun result_;
};

class Held : public Fleet {
 protected:
  Holder::Run Interactive(const std::vector<std::string>& args) {
    return [this, args](const std::string& input) {
      return blackbox::RunVelkor(dir.path(), holderWork.path(), args, kRunMs, input);
    };
  }
  const std::string fifo = files.File("keys");
  blackbox::TempFolder holderWork;
};

TEST_F(Held, AHeldHandsetIsInUseForItsSelectorAndPassedOverWithoutOne) {
  Start("a", {"--serial", "SN-A"});
  Start("b", {"--serial", "SN-B"});
  Holder holder(fifo, Interactive({"/device", "kv30sim:a", "interactive"}));
  holder.Key('x');
  ASSERT_TRUE(WaitForText(Log("a"), "OUT 03 1 x", kEventMs)) << "the holder never got handset a";
  const size_t holdersWrites = Count(blackbox::ReadFile(Log("a")), "OUT ");

  for (const std::string selector : {"kv30sim:a", "SN-A"}) {
    blackbox::VelkorRun run = Velkor({"/device", selector, "login"});
    EXPECT_EQ(1, run.status) << selector;
    EXPECT_EQ(kBanner + "KV30 " + selector + " is in use.\n", run.out);
  }
  // Held to the end of a wait: the same message, after the wait.
  blackbox::VelkorRun run = Velkor({"/wait", "1", "/device", "kv30sim:a", "login"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(kBanner + "KV30 kv30sim:a is in use.\n", run.out);
  EXPECT_GE(run.elapsedMs, 1000);
  // The refused runs sent handset a nothing.
  EXPECT_EQ(holdersWrites, Count(blackbox::ReadFile(Log("a")), "OUT "));

  // Without a selector the next handset is used; the listing still shows a.
  run = Velkor({"login"});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_GT(Count(blackbox::ReadFile(Log("b")), "OUT 03"), 0u);
  run = Velkor({"devices"});
  EXPECT_EQ(kBanner + "kv30sim:a\tadde:efbe\tSN-A\nkv30sim:b\tadde:efbe\tSN-B\n", run.out);

  // The holder went on undisturbed: a second key reaches the handset.
  holder.Key('y');
  EXPECT_TRUE(WaitForText(Log("a"), "OUT 03 1 y", kEventMs));
  blackbox::VelkorRun held = holder.Release();
  EXPECT_EQ(0, held.status) << held.out;

  // Once it has ended the handset is free again.
  run = Velkor({"/device", "kv30sim:a", "login"});
  EXPECT_EQ(0, run.status) << run.out;
}

TEST_F(Held, AWaitingRunGetsTheHandsetWhenItsHolderEnds) {
  Start("a", {"--serial", "SN-A"});
  Holder holder(fifo, Interactive({"interactive"}));
  holder.Key('x');
  ASSERT_TRUE(WaitForText(Log("a"), "OUT 03 1 x", kEventMs));
  blackbox::VelkorRun waited;
  std::thread waiter([&] { waited = Velkor({"/wait", "60", "/device", "SN-A", "login"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  holder.Release();
  waiter.join();
  EXPECT_EQ(0, waited.status) << waited.out;
}

// A run that has just ended holds nothing: a script's next run, started at
// once, finds the handset free, also when the first left its link open (as
// login does) and the selected handset is the only one.
TEST_F(Fleet, BackToBackRunsFindTheHandsetFree) {
  Start("a", {"--serial", "SN-A", "--logged-in"});
  for (int i = 0; i < 20; i++) {
    blackbox::VelkorRun run = Velkor({"/device", "SN-A", "login"});
    ASSERT_EQ(0, run.status) << "run " << i << ": " << run.out;
  }
}

// --- Parallel runs -----------------------------------------------------------

TEST_F(Fleet, FourUploadsAtOnceWithoutDeviceEachReachAHandsetOfTheirOwn) {
  const std::string image = Image(100000);
  const std::string firmware = files.File("kv30.bin");
  blackbox::WriteFile(firmware, image);
  const std::vector<std::string> names = {"h1", "h2", "h3", "h4"};
  for (const std::string& name : names) Start(name);
  std::vector<blackbox::VelkorRun> runs = Parallel(
      std::vector<std::vector<std::string>>(4, std::vector<std::string>{"upload", firmware}));
  for (const blackbox::VelkorRun& run : runs) {
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ("ok\n", run.out.substr(run.out.size() - std::min<size_t>(run.out.size(), 3)));
  }
  for (const std::string& name : names) {
    // Each handset received the image once, whole.
    EXPECT_EQ(1u, Count(blackbox::ReadFile(Log(name)), "! upload  100000")) << name;
    EXPECT_TRUE(blackbox::ReadFile(Img(name)) == image) << name;
  }
}

TEST_F(Fleet, FiveRunsForFourHandsetsLeaveOneNotFoundAtOnce) {
  const std::string firmware = files.File("kv30.bin");
  blackbox::WriteFile(firmware, Image(100000));
  const std::vector<std::string> names = {"h1", "h2", "h3", "h4"};
  for (const std::string& name : names) Start(name);
  std::vector<blackbox::VelkorRun> runs = Parallel(
      std::vector<std::vector<std::string>>(5, std::vector<std::string>{"upload", firmware}));
  int succeeded = 0;
  int notFound = 0;
  for (const blackbox::VelkorRun& run : runs) {
    if (run.status == 0) succeeded++;
    if (run.status == 1 && run.out == kNotFound) {
      notFound++;
      EXPECT_LT(run.elapsedMs, 2000) << "the run without a handset ends at once";
    }
  }
  EXPECT_EQ(4, succeeded);
  EXPECT_EQ(1, notFound);
  for (const std::string& name : names) {
    EXPECT_EQ(1u, Count(blackbox::ReadFile(Log(name)), "! upload  100000")) << name;
  }
}

TEST_F(Held, TwoRunsWithTheSameDeviceOneIsRefusedWithoutAByteSent) {
  const std::string firmware = files.File("kv30.bin");
  const std::string image = Image(100000);
  blackbox::WriteFile(firmware, image);
  // The acknowledgements come slowly, so that the first upload is still
  // running when the second asks for the handset.
  Start("a", {"--serial", "SN-A", "--ack-delay", "20"});
  blackbox::VelkorRun first;
  std::thread uploader([&] { first = Velkor({"/device", "SN-A", "upload", firmware}); });
  ASSERT_TRUE(WaitForText(Log("a"), "! upload  100000", kEventMs));
  blackbox::VelkorRun second = Velkor({"/device", "SN-A", "upload", firmware});
  uploader.join();
  EXPECT_EQ(0, first.status) << first.out;
  EXPECT_EQ(1, second.status);
  EXPECT_EQ(kBanner + "KV30 SN-A is in use.\n", second.out);
  EXPECT_EQ(1u, Count(blackbox::ReadFile(Log("a")), "! upload  100000"));
  EXPECT_TRUE(blackbox::ReadFile(Img("a")) == image);
}

}  // namespace
