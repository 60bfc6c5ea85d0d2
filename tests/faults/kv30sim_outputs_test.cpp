// kv30sim's output files fail loudly: an empty word where a file name
// belongs is refused at the start, and a file that cannot be written is
// said on standard error, never left to read as an empty one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "table.h"

namespace {

TEST(Kv30SimOutputs, AnEmptyFileNameIsRefused) {
  blackbox::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  for (const char* option : {"--image", "--log", "--settings"}) {
    const blackbox::VelkorRun run = blackbox::RunProgram(
        KV30SIM_EXE, {"--logged-in", option, ""}, folder.path(), folder.path(),
        10000);
    EXPECT_EQ(1, run.status) << option;
    EXPECT_EQ(std::string("kv30sim: ") + option + " needs a file name, not an empty word\n",
              run.err);
    EXPECT_EQ("", run.out) << option << ": it must not get ready";
  }
}

TEST(Kv30SimOutputs, AnImageThatCannotBeWrittenIsSaid) {
  blackbox::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  blackbox::WriteFile(folder.File("kv30.bin"), blackbox::Image(100));
  const std::string image = folder.File("missing/received.bin");
  blackbox::Kv30Sim handset(folder.path());
  ASSERT_TRUE(handset.Start({"--image", image})) << handset.error();
  const blackbox::VelkorRun run =
      blackbox::RunVelkor(folder.path(), folder.path(), {"upload", "kv30.bin"}, 20000);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(0, handset.Stop());
  EXPECT_EQ("kv30sim: cannot write the image " + image + ".tmp\n", handset.error());
}

}  // namespace
