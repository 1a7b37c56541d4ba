// A test body in a child process with a mount namespace of its own.
#include "tests/support/private_mount_namespace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {
// The child's exit status when it could not get its namespace.
constexpr int NO_NAMESPACE = 77;
}  // namespace

PrivateMountsRun in_private_mount_namespace(const std::function<void()>& body) {
  if (::geteuid() != 0) return PrivateMountsRun::no_namespace;
  // What the parent has buffered would be written twice, once by each.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return PrivateMountsRun::failed;
  }
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(NO_NAMESPACE);
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "exception";
    }
    std::fflush(nullptr);
    // _exit: no destructor of the parent's objects (the sandbox, the
    // fixture) may run in the child.
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      return PrivateMountsRun::failed;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == NO_NAMESPACE) return PrivateMountsRun::no_namespace;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? PrivateMountsRun::passed : PrivateMountsRun::failed;
}

}  // namespace test_support
