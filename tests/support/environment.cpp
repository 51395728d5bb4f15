/*
 * Wraps the C library's environment calls; setting replaces an existing value, and on Windows an
 * empty value removes the variable.
 */
#include "support/environment.h"

#include <cstdlib>

namespace Halvo::Testing {

#if defined(_WIN32)
void SetEnv(const char* name, const char* value) { ::_putenv_s(name, value); }
void UnsetEnv(const char* name) { ::_putenv_s(name, ""); }
#else
void SetEnv(const char* name, const char* value) { ::setenv(name, value, 1); }
void UnsetEnv(const char* name) { ::unsetenv(name); }
#endif

}  // namespace Halvo::Testing
