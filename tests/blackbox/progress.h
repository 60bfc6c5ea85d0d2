// velkor's upload progress as the tests expect to read it.
#ifndef VELKOR_TESTS_BLACKBOX_PROGRESS_H
#define VELKOR_TESTS_BLACKBOX_PROGRESS_H

#include <cstddef>
#include <string>

namespace blackbox {

// The progress lines of the first `chunks` 512-byte chunks of an upload of
// `size` bytes (all of them when `chunks` is larger), as velkor's standard
// output shows them when it is not the console: the carriage return before
// each goes to the console.
std::string UploadProgress(size_t size, size_t chunks);

}  // namespace blackbox

#endif
