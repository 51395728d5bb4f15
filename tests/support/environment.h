// Setting the process environment from tests, on every system.
#ifndef HALVO_TESTS_SUPPORT_ENVIRONMENT_H_
#define HALVO_TESTS_SUPPORT_ENVIRONMENT_H_

namespace Halvo::Testing {

// setenv / unsetenv on POSIX; _putenv_s on Windows, which sets the C
// run-time's copy and the process environment together.
void SetEnv(const char* name, const char* value);
void UnsetEnv(const char* name);

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_ENVIRONMENT_H_
