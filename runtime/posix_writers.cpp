// Other processes that have the log open for writing: leases on it, and
// the processes /proc shows.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/interrupts.h"
#include "runtime/posix_internal.h"

namespace kestravo {

namespace {

// A process that breaks a lease by opening the file makes the kernel signal
// the lease's holder, with SIGIO unless the descriptor names another
// signal. The run needs no notice: it lets go of every lease within a
// bounded time anyway. So the notice goes to SIGURG, which the program
// ignores, and SIGIO keeps its meaning for the program. The lease's holder
// must own the file or have CAP_LEASE; the error otherwise.
int TakeLease(int fd, int type) {
  ::fcntl(fd, F_SETSIG, SIGURG);
  if (::fcntl(fd, F_SETLEASE, type) == 0) return 0;
  return errno;
}

int64_t NowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// How long a writer may keep the log open before it counts as one that
// holds it: a program that opens the log for each line it adds has it
// open for microseconds at a time, even on a busy machine far less than
// this.
constexpr int64_t kWriterWaitNs = 1'000'000'000;

// The pause before look number `look` (1, 2, ...): short at first, then up
// to 5 ms. False when an interrupt the program is about to act on cut it
// short: the caller gives up looking.
bool PauseBeforeLook(int look) {
  long ns = 100'000L << (look < 6 ? look - 1 : 5);
  if (ns > 5'000'000L) ns = 5'000'000L;
  struct timespec pause {
    0, ns
  };
  while (::nanosleep(&pause, &pause) != 0) {
    if (!TryAgain(errno)) return false;
  }
  return true;
}

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The access mode the descriptor `fd` of process `pid` was opened with, read
// from its fdinfo; -1 when it cannot be read.
int AccessModeOf(const char* pid, const char* fd) {
  char path[600];
  std::snprintf(path, sizeof path, "/proc/%s/fdinfo/%s", pid, fd);
  FILE* info = std::fopen(path, "re");
  if (info == nullptr) return -1;
  int mode = -1;
  char line[128];
  while (std::fgets(line, sizeof line, info) != nullptr) {
    unsigned long flags;
    if (std::sscanf(line, "flags: %lo", &flags) == 1) {
      mode = static_cast<int>(flags & O_ACCMODE);
      break;
    }
  }
  std::fclose(info);
  return mode;
}

// The program's name of process `pid` as /proc shows it, into `who`.
void NameWriter(const char* pid, Writer* who) {
  who->process = static_cast<uint32_t>(std::strtoul(pid, nullptr, 10));
  who->program[0] = '\0';
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/comm", pid);
  FILE* comm = std::fopen(path, "re");
  if (comm == nullptr) return;
  if (std::fgets(who->program, sizeof who->program, comm) == nullptr) who->program[0] = '\0';
  std::fclose(comm);
  who->program[std::strcspn(who->program, "\n")] = '\0';
}

struct ProcScan {
  bool writer = false;  // a process has the file open for writing
  bool hidden = false;  // some process's descriptors could not be examined
};

// Looks through every other process's open descriptors for the file
// `target` open for writing; the first such process goes into `who`.
ProcScan ScanProcesses(const struct stat& target, Writer* who) {
  ProcScan scan;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    scan.hidden = true;
    return scan;
  }
  char self[24];
  std::snprintf(self, sizeof self, "%d", static_cast<int>(::getpid()));
  while (const dirent* p = ::readdir(proc)) {
    if (!AllDigits(p->d_name) || std::strcmp(p->d_name, self) == 0) continue;
    char fdDir[300];
    std::snprintf(fdDir, sizeof fdDir, "/proc/%s/fd", p->d_name);
    DIR* fds = ::opendir(fdDir);
    if (fds == nullptr) {
      if (errno != ENOENT) scan.hidden = true;  // ENOENT: the process has ended
      continue;
    }
    while (const dirent* f = ::readdir(fds)) {
      if (!AllDigits(f->d_name)) continue;
      char fdPath[600];
      std::snprintf(fdPath, sizeof fdPath, "%s/%s", fdDir, f->d_name);
      struct stat st;
      if (::stat(fdPath, &st) != 0 || st.st_dev != target.st_dev || st.st_ino != target.st_ino) {
        continue;
      }
      int mode = AccessModeOf(p->d_name, f->d_name);
      if (mode < 0) scan.hidden = true;
      if (mode == O_WRONLY || mode == O_RDWR) {
        scan.writer = true;
        NameWriter(p->d_name, who);
        break;
      }
    }
    ::closedir(fds);
    if (scan.writer) break;
  }
  ::closedir(proc);
  return scan;
}

// Waits, for up to kWriterWaitNs, for a moment in which no other process
// has the file of `h` open for writing. The kernel grants a read lease on
// a descriptor open for reading only just then, whoever the writer and in
// whatever PID namespace, and ignores readers; with `keep` the lease stays,
// and from then on an opener for writing waits for it. Where no lease may
// be had, the processes /proc shows decide.
Sharing AwaitNoWriter(int h, bool keep, Writer* who) {
  *who = Writer{};
  const int64_t deadline = NowNs() + kWriterWaitNs;
  for (int look = 0;; ++look) {
    if (look > 0 && !PauseBeforeLook(look)) return Sharing::kUnknown;
    const int err = TakeLease(h, F_RDLCK);
    if (err == 0) {
      if (!keep) ::fcntl(h, F_SETLEASE, F_UNLCK);
      return Sharing::kNoWriter;
    }
    const bool last = NowNs() >= deadline;
    if (err == EAGAIN && !last) continue;
    struct stat target;
    if (::fstat(h, &target) != 0) return Sharing::kUnknown;
    const ProcScan scan = ScanProcesses(target, who);
    if (err == EAGAIN) return scan.writer ? Sharing::kWriter : Sharing::kBusyUnseen;
    if (!scan.writer) return scan.hidden || keep ? Sharing::kUnknown : Sharing::kNoWriter;
    if (last) return Sharing::kWriter;
  }
}

}  // namespace

Sharing PosixHost::SharingOf(FileHandle h, Writer* who) { return AwaitNoWriter(h, false, who); }

Sharing PosixHost::HoldFromWriters(FileHandle h, std::string_view, Writer* who) {
  return AwaitNoWriter(h, true, who);
}

// An opener for writing breaks the read lease: until the lease is let go,
// the kernel reports it as one on its way to none.
bool PosixHost::WriterWaits(FileHandle h) { return ::fcntl(h, F_GETLEASE) != F_RDLCK; }

// A write lease: granted only while no other process has the file open at
// all, and every open by another process waits for it, one that would not
// wait (O_NONBLOCK) failing with EAGAIN.
bool PosixHost::HoldFromOpeners(FileHandle h) {
  if (TakeLease(h, F_WRLCK) != 0) return false;
  heldFromOpeners_ = h;
  return true;
}

void PosixHost::LetGo(FileHandle h) {
  ::fcntl(h, F_SETLEASE, F_UNLCK);
  if (h != heldFromOpeners_) return;
  heldFromOpeners_ = kNoHandle;
  // GNU tail -F opens the name it follows without waiting and, refused,
  // looks again only when the file's attributes change: setting the times
  // of a file just written to now makes it look, and changes nothing else.
  ::futimens(h, nullptr);
}

}  // namespace kestravo
