// Linux only: a test's mounts in a mount namespace of a child process, so that
// neither the test process nor the tests after it ever see them. Unsharing in
// the test process itself would move every later test of the binary into
// that namespace (and, in a chroot, change what /proc/self/exe reads).
#pragma once

#include <functional>

namespace test_support {

enum class PrivateMountsRun {
  passed,        // the body ran and none of its checks failed
  failed,        // a check failed or the body threw; the child printed why
  no_namespace,  // not root, or no private mount namespace here (in a chroot
                 // whose root is no mount point, say): skip
};

// Forks; the child unshares its mount namespace, makes every mount in it
// private, runs `body` and ends. gtest checks in `body` are printed by the
// child as they fail and count only through the result. The body must not
// rely on threads of this process (the child has none of them) and should
// leave nothing behind: its mounts end with the child.
PrivateMountsRun in_private_mount_namespace(const std::function<void()>& body);

}  // namespace test_support
