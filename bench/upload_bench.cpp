// Uploads a 1 MiB image to the simulated handset in this process, whose
// loader answers at once, and prints the wall time, the process's CPU time
// (velkor and the handset together), the ratio of the wall time to the
// protocol's floor (2048 chunks, each followed by a 10 ms pause) and the way
// the chunk pause took, as the upload told the debugger output.
//   upload_bench [RUNS] [IMAGE]
// IMAGE: a firmware image to send instead of the 1 MiB pattern.
#include <fcntl.h>
#include <posixplat/testing.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/upload.h"
#include "sim/device.h"
#include "sim/loader.h"
#include "sim/register.h"

namespace {

const size_t kImageLength = 1024 * 1024;

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The way named on the debugger output ("velkor: chunk pause: WAY\n").
std::string pauseWay() {
  const std::string prefix = "velkor: chunk pause: ";
  std::string text = posixplat::DebugOutput();
  size_t at = text.find(prefix);
  if (at == std::string::npos) return "not told";
  text = text.substr(at + prefix.size());
  return text.substr(0, text.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 1;
  if (runs < 1) runs = 1;

  std::vector<uint8_t> image;
  std::string path;
  bool ownImage = argc <= 2;
  if (!ownImage) {
    path = argv[2];
    std::ifstream in(path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    image.resize(kImageLength);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 31 + 7);
    image[4] = 0x90;
    image[5] = 0;
    image[6] = 0;
    char name[] = "/tmp/velkor-bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
      fprintf(stderr, "cannot write the image\n");
      return 1;
    }
    close(fd);
    path = name;
  }
  const double floorSeconds = ((image.size() + 511) / 512) * 0.010;

  int failures = 0;
  for (int run = 0; run < runs; run++) {
    auto device = std::make_shared<sim::Device>();
    auto loader = std::make_shared<sim::Loader>();
    device->SetFunction(7, loader);
    int id = sim::RegisterHandset(device);
    posixplat::ClearDebugOutput();

    // The progress lines go nowhere; the figures go to standard error.
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);

    double cpuStart = cpuSeconds();
    auto wallStart = std::chrono::steady_clock::now();
    int status = uploadCommand(path.c_str());
    fflush(stdout);
    double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    double cpu = cpuSeconds() - cpuStart;

    dup2(saved, 1);
    close(saved);
    bool same = loader->Image() == image;
    sim::UnregisterHandset(id);
    if (status != 0 || !same) failures++;
    fprintf(stderr,
            "upload of %zu bytes: status %d, image %s, wall %.3f s, cpu %.3f s, "
            "wall/floor %.3f (floor %.2f s), pause: %s\n",
            image.size(), status, same ? "received whole" : "DIFFERS", wall, cpu,
            wall / floorSeconds, floorSeconds, pauseWay().c_str());
  }
  if (ownImage) unlink(path.c_str());
  return failures == 0 ? 0 : 1;
}
