// Sets or removes a variable of this process's environment, in UTF-8, where the platform layer
// reads it (the C runtime's copy on POSIX, the process environment block on Windows).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <string>

#include "base/platform/platform.h"

namespace qap::test {

// `value` absent (nullptr) removes the variable.
inline bool set_env(const char* name, const char* value) {
#ifdef _WIN32
    const std::wstring wname = platform::fs_path(name).wstring();
    if (value == nullptr) return ::SetEnvironmentVariableW(wname.c_str(), nullptr) != 0;
    const std::wstring wvalue = platform::fs_path(value).wstring();
    return ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()) != 0;
#else
    return value != nullptr ? ::setenv(name, value, 1) == 0 : ::unsetenv(name) == 0;
#endif
}

}  // namespace qap::test
