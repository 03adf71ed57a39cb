// Error numbers of the boot code below the fatal path.
//
// A routine that can fail returns 0 or one of these negated (-BOOT_EINVAL)
// and leaves the decision to stop to its caller; only the caller that gives
// up calls the fatal stop, with the message of its own. The values are the
// system's own and are compared by callers and tests, so they never change.
// Fixed-width free: this header compiles in every code model.
#pragma once

constexpr int BOOT_EIO = 5;          // I/O error; also input that is corrupt
constexpr int BOOT_ENOEXEC = 8;      // not an executable the image can start
constexpr int BOOT_ENOMEM = 12;      // out of memory
constexpr int BOOT_EINVAL = 22;      // invalid argument or input
constexpr int BOOT_ERANGE = 34;      // a value or range out of bounds
constexpr int BOOT_ENODATA = 61;     // the input ran out
constexpr int BOOT_EOPNOTSUPP = 95;  // input that needs what is not supported
