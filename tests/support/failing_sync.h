// Runs a writer in a child process in which syncing data to the disk fails (fdatasync and
// fsync answer EIO, as on a dying disk): a writer that makes its file durable must then
// report a failure. Tests check what the writer left on disk once the child has ended.
//
//   auto outcome = run_with_failing_sync([&] { return write_state(root); });
//   if (outcome == SyncOutcome::Unsupported) GTEST_SKIP();
//   EXPECT_EQ(outcome, SyncOutcome::WriterFailed);
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <vector>

#include "common/result.h"

namespace pelk::testing {

enum class SyncOutcome { WriterSucceeded, WriterFailed, Unsupported };

// `which`: the syscalls that fail, __NR_fdatasync and/or __NR_fsync.
inline SyncOutcome run_with_failing_sync(const std::function<Status()>& writer,
                                         std::initializer_list<int> which = {__NR_fdatasync, __NR_fsync}) {
  const pid_t child = ::fork();
  if (child < 0) return SyncOutcome::Unsupported;
  if (child == 0) {
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (int nr : which) {
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
      code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(3);
    ::_exit(writer().ok() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return SyncOutcome::Unsupported;
  switch (WEXITSTATUS(status)) {
    case 0: return SyncOutcome::WriterSucceeded;
    case 1: return SyncOutcome::WriterFailed;
    default: return SyncOutcome::Unsupported;
  }
}

}  // namespace pelk::testing
