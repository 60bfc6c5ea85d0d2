// The rows of the black-box handset table that a USB device can show,
// against kv30sim --gadget through the kernel's USB stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gadget_bench.h"
#include "handset_table.h"

namespace kernelstage {
namespace {

// Rows about what only a driver or the simulator's listing can show: other
// instances before the handset, the driver's interface version, endpoint
// binding (a driver request; a USB device's endpoints are just there), and
// an unconfigured handset (the kernel configures every device it
// enumerates).
const char* const kNotOnUsb[] = {"ForeignDeviceFirst", "OtherInterfaceVersion",
                                 "InEndpointsCannotBeBound", "OutEndpointsCannotBeBound",
                                 "UnconfiguredHandset"};

std::vector<blackbox::HandsetCase> UsbRows() {
  std::vector<blackbox::HandsetCase> rows;
  for (const blackbox::HandsetCase& row : blackbox::HandsetTable()) {
    if (std::find(std::begin(kNotOnUsb), std::end(kNotOnUsb), row.name) == std::end(kNotOnUsb)) {
      rows.push_back(row);
    }
  }
  return rows;
}

class HandsetTableKernel : public ::testing::TestWithParam<blackbox::HandsetCase> {};

TEST_P(HandsetTableKernel, RunsAsTheRowSays) {
  std::unique_ptr<blackbox::Bench> bench = MakeGadgetBench();
  blackbox::RunCase(*bench, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, HandsetTableKernel, ::testing::ValuesIn(UsbRows()),
                         blackbox::CaseName());

}  // namespace
}  // namespace kernelstage
