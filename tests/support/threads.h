// Counting the threads of the test process.
#ifndef HALVO_TESTS_SUPPORT_THREADS_H_
#define HALVO_TESTS_SUPPORT_THREADS_H_

#include <cstddef>

namespace Halvo::Testing {

// Threads of this process. The first thread a process creates may bring a
// helper thread of a sanitizer runtime along, so one is made and joined first.
std::size_t ThreadCount();

// The count once it is `expected`, else what it is after two seconds: a
// thread that was joined may still be listed by the system for a moment.
std::size_t SettledThreadCount(std::size_t expected);

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_THREADS_H_
