// Test support: taking the operating system's random source away.
#pragma once

namespace korvel::testing {

// From now on, getrandom fails with ENOSYS in this process (as under a
// sandbox that does not know the call); it cannot be undone, so call it in a
// death test's child. False when that cannot be arranged.
bool deny_random_source();

}  // namespace korvel::testing
